/*
 * Checks the figures the service gives about its library, disk space, transfers and kept versions,
 * and the reading of previews. The service tests point a ServiceState at a temporary folder, start
 * it, and read the JSON that answer() gets from dispatch_command. A served library's overview is
 * read after wait_for_library_count, and the HTTP tests wait for the listener before they use its
 * port. The low-space rule and the preview reader are called directly, without a service.
 */
#include "service/window_figures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "service/commands.h"
#include "service/previews.h"
#include "support/eventually.h"
#include "support/catalogue_fixture.h"
#include "support/http_client.h"
#include "support/multipart_builder.h"
#include "support/quiet_environment.h"
#include "support/temp_dir.h"
#include "store/replaced_versions.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;
using testing::FileRow;
using testing::TempDir;

// A service on a loopback port of its own, without keep-awake.
ServiceEnvironment quiet_environment() {
    ServiceEnvironment environment = ServiceEnvironment::system();
    // A fixed address replaces the network lookup, so a start does not depend on the machine being
    // online.
    environment.find_lan_ip = [] { return std::optional<std::string>("10.0.0.5"); };
    environment.keep_awake = [](const platform::KeepAwakeRequest&)
        -> Result<std::unique_ptr<platform::KeepAwakeHandle>> { return Error{"not here"}; };
    environment.listen_address = "127.0.0.1";
    // Port 0 lets the system pick a free port, so tests can run side by side; bound_port() tells
    // which one it became.
    environment.listen_port = 0;
    environment.sessions_file = testing::throwaway_sessions_file();
    return environment;
}

// Gives the command's answer as JSON text, or the error's message behind "error: ". That prefix is
// not JSON, so a refused command cannot pass for a null answer, and parsing one throws instead of
// giving wrong figures.
std::string answer(ServiceState& state, std::string_view command) {
    auto answered = dispatch_command(state, command, nlohmann::json::object());
    return answered ? answered->dump() : "error: " + answered.error().message;
}

// One live photo stored in December 2026, its three files 60 bytes in all.
void store_a_live_photo(const fs::path& folder) {
    // 30 + 20 + 10 = 60 bytes: the preview counts towards total_bytes along with the picture and
    // the video.
    testing::write_file(folder / "origin/2026-12/IMG_1.HEIC", std::string(30, 'i'));
    testing::write_file(folder / "origin/2026-12/IMG_1.MOV", std::string(20, 'v'));
    testing::write_file(folder / "compressed/2026-12/IMG_1.JPG", std::string(10, 'p'));
    testing::insert_rows(catalogue::catalogue_path(folder),
                         {FileRow{.id = "L1", .origin_type = "3", .image_path = "IMG_1.HEIC",
                                  .video_path = "IMG_1.MOV", .video_time = "3", .compressed = "IMG_1.JPG",
                                  .file_date = "1796000000", .subdir = "2026-12"}});
    // Pins the stored time, which the overview reads as UTC: 2026-12-03 10:00:00 is 1796292000,
    // the newest_at expected below. The row's file_date, 1796000000, is a different moment, so
    // mixing up the two would show.
    auto connection = catalogue::open_conn(catalogue::catalogue_path(folder));
    // A failed assertion leaves only this helper, so the calling test would run on with the row's
    // time not pinned.
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection->execute_batch("UPDATE files SET updated_at = '2026-12-03 10:00:00'").ok());
}

TEST(WindowFigures, AnswerNothingUntilAFolderIsChosenAndServed) {
    TempDir dir;
    ServiceState state(quiet_environment());
    EXPECT_EQ(answer(state, "get_library_overview"), "null");
    EXPECT_EQ(answer(state, "get_disk_space"), "null");
    EXPECT_EQ(answer(state, "get_transfers"), "[]");

    ASSERT_TRUE(set_folder(state, dir.path().string()).ok());
    EXPECT_EQ(answer(state, "get_library_overview"), "null") << "not served yet";
    // Disk space needs only a chosen folder, while the overview stays null until the service is
    // started.
    const auto space = nlohmann::json::parse(answer(state, "get_disk_space"));
    EXPECT_GT(space.at("free_bytes").get<std::uint64_t>(), 0u);
    EXPECT_GE(space.at("total_bytes").get<std::uint64_t>(), space.at("free_bytes").get<std::uint64_t>());
    EXPECT_TRUE(space.at("low").is_boolean());
}

TEST(WindowFigures, TheOverviewOfAServedLibraryAndOfAnEmptyOne) {
    struct Case {
        const char* label;
        bool stored;
        const char* overview;
    };
    // The answers are compared as text, so the order of the keys and the revision count too. An
    // empty library gives zeros, a null newest_at and an empty list, not the bare null of a
    // library that is not served.
    const Case cases[] = {
        {"one live photo", true,
         R"({"revision":2,"items":1,"photos":0,"videos":0,"live_photos":1,"other_items":0,"total_bytes":60,)"
         R"("newest_at":1796292000,"newest":[{"id":"L1","kind":"live_photo","preview":"2026-12/IMG_1.JPG",)"
         R"("backed_up_at":1796292000}]})"},
        {"empty", false,
         R"({"revision":2,"items":0,"photos":0,"videos":0,"live_photos":0,"other_items":0,"total_bytes":0,)"
         R"("newest_at":null,"newest":[]})"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.stored) store_a_live_photo(dir.path());
        ServiceState state(quiet_environment());
        ASSERT_TRUE(set_folder(state, dir.path().string()).ok());
        ASSERT_TRUE(start_service(state).ok()) << c.label;
        state.wait_for_library_count();
        EXPECT_EQ(answer(state, "get_library_overview"), c.overview) << c.label;
    }
}

TEST(WindowFigures, AFolderChosenWhileServingBringsItsOwnFigures) {
    TempDir first;
    TempDir second;
    store_a_live_photo(second.path());
    ServiceState state(quiet_environment());
    ASSERT_TRUE(set_folder(state, first.path().string()).ok());
    ASSERT_TRUE(start_service(state).ok());
    state.wait_for_library_count();
    const auto before = nlohmann::json::parse(answer(state, "get_library_overview"));
    EXPECT_EQ(before.at("items"), 0);

    // The folder is changed on the running service, with no stop or second start: the items must
    // go from 0 to 1.
    ASSERT_TRUE(set_folder(state, second.path().string()).ok());
    state.wait_for_library_count();
    const auto after = nlohmann::json::parse(answer(state, "get_library_overview"));
    EXPECT_EQ(after.at("items"), 1);
    EXPECT_NE(after.at("revision"), before.at("revision"));
}

TEST(WindowFigures, LowOnSpaceUnderTwoGibibytesOrFivePercent) {
    constexpr std::uint64_t gib = 1024ULL * 1024 * 1024;
    // Both limits are strict and either is enough. On 10 GiB five percent is only 0.5 GiB, so the
    // 2 GiB limit decides: one byte below is low, exactly 2 GiB is not. On 1000 GiB five percent
    // is 50 GiB, so 49 is low although far above 2, and 50 is not.
    const std::tuple<std::uint64_t, std::uint64_t, bool> cases[] = {
        {3 * gib, 10 * gib, false}, {2 * gib - 1, 10 * gib, true}, {2 * gib, 10 * gib, false},
        {49 * gib, 1000 * gib, true}, {50 * gib, 1000 * gib, false},
    };
    for (const auto& [free, total, low] : cases) {
        EXPECT_EQ(low_on_space({free, total}), low) << free << " of " << total;
    }
}

// Through the real server: the transfers command lists the upload whose body
// is on its way, and lists nothing once it is answered.
TEST(WindowFigures, TheTransfersCommandListsAnUploadInFlight) {
    TempDir dir;
    ServiceState state(quiet_environment());
    ASSERT_TRUE(set_folder(state, dir.path().string()).ok());
    ASSERT_TRUE(start_service(state).ok());
    ASSERT_TRUE(state.listener_outcome()->get().ok());

    testing::ItemPart part;
    part.filename = "IMG_0042.JPG";
    part.content = std::string(50'000, 'x');
    const auto body = testing::item_part_body(part);
    const std::string request = testing::make_request(
        "POST", "/upload", "content-type: " + body.content_type() + "\r\n", body.body());
    testing::HttpClient client(*state.bound_port());
    // Holding back the last 1000 bytes keeps the request unfinished, so the upload stays in flight
    // for as long as the test looks at it.
    ASSERT_TRUE(client.send(std::string_view(request).substr(0, request.size() - 1000)));
    const auto listed = [&] { return nlohmann::json::parse(answer(state, "get_transfers")); };
    // The transfer is listed once its head is read; its bytes and then its
    // name follow as the server reads the rest of what was sent.
    const auto sent = body.body().size() - 1000;
    EXPECT_TRUE(testing::eventually([&] {
        const auto now = listed();
        return now.size() == 1 && now[0].at("bytes") == sent && now[0].at("name") == "IMG_0042.JPG";
    }));
    // Nothing more has been sent, so this second look finds the figures settled. The total is the
    // whole body, multipart framing included, and bytes is that less 1000.
    const auto in_flight = listed();
    ASSERT_EQ(in_flight.size(), 1u) << in_flight.dump();
    EXPECT_EQ(in_flight[0].at("direction"), "upload");
    EXPECT_EQ(in_flight[0].at("name"), "IMG_0042.JPG");
    EXPECT_EQ(in_flight[0].at("total"), body.body().size());
    EXPECT_EQ(in_flight[0].at("bytes"), sent);

    ASSERT_TRUE(client.send(std::string_view(request).substr(request.size() - 1000)));
    const auto reply = client.read_response();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200u);
    // The entry may outlast the reply for a moment, so its removal is polled for.
    EXPECT_TRUE(testing::eventually([&] { return listed().empty(); }));
    EXPECT_EQ(answer(state, "get_transfers"), "[]");
}

// The kept versions' figures: the room they hold, when the next young one
// may yield, and, through the real server, an upload refused for lack of
// room until one finds room again.
TEST(WindowFigures, TheKeptVersionsSayWhatHoldsTheRoom) {
    TempDir dir;
    const auto now = catalogue::now_unix_seconds();
    constexpr std::int64_t day = 24 * 60 * 60;
    const fs::path month = dir.path() / ".replaced" / "origin" / "2023-11";
    testing::write_file(month / store::replaced_version_name("a.JPG", now - 20 * day), std::string(8192, 'a'));
    testing::write_file(month / store::replaced_version_name("b.JPG", now - 2 * day), std::string(8192, 'b'));
    ServiceState state(quiet_environment());
    ASSERT_TRUE(set_folder(state, dir.path().string()).ok());
    ASSERT_TRUE(start_service(state).ok());
    ASSERT_TRUE(state.listener_outcome()->get().ok());
    const auto figures = [&] { return nlohmann::json::parse(answer(state, "get_replaced_versions")); };
    auto before = figures();
    EXPECT_EQ(before.at("count"), 2);
    EXPECT_GE(before.at("bytes").get<std::uint64_t>(), 2u * 8192);
    EXPECT_EQ(before.at("yielded"), 0);
    // The younger version may yield when it is seven days old, that is five days from now. The
    // 20-day-old one is past that age and does not set this time.
    EXPECT_EQ(before.at("next_yield_at"), now - 2 * day + 7 * day);
    EXPECT_TRUE(before.at("room_refused_at").is_null());

    // More than any disk here: refused from its head, and nothing yields for it.
    const auto refused_head = [&](std::uint64_t length) {
        // Only the head is sent and no body follows, so a reply shows that the refusal was made
        // from content-length. Without a reply the result is 0, which matches no expected status.
        testing::HttpClient client(*state.bound_port());
        EXPECT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: multipart/form-data; "
                                "boundary=x\r\ncontent-length: " + std::to_string(length) + "\r\n\r\n"));
        const auto reply = client.read_response();
        return reply ? reply->status : 0u;
    };
    EXPECT_EQ(refused_head(1ULL << 60), 500u);
    auto refused = figures();
    // now was taken before the service started, so the refusal can only be at or after it.
    EXPECT_GE(refused.at("room_refused_at").get<std::int64_t>(), now);
    EXPECT_EQ(refused.at("count"), 2);
    EXPECT_EQ(refused.at("yielded"), 0);

    // An upload that finds room clears it.
    testing::ItemPart part;
    const auto body = testing::item_part_body(part);
    testing::HttpClient client(*state.bound_port());
    ASSERT_TRUE(client.send(testing::make_request("POST", "/upload", "content-type: " + body.content_type() + "\r\n",
                                                  body.body())));
    const auto reply = client.read_response();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200u);
    EXPECT_TRUE(figures().at("room_refused_at").is_null());
}

// Previews come from "compressed" and from nowhere else, however the path
// is spelled.
TEST(Previews, OnlyFilesOfTheCompressedFolderAreRead) {
    TempDir dir;
    const fs::path folder = dir.path() / "backup";
    testing::write_file(folder / "compressed/2026-12/IMG 1.JPG", "preview");
    testing::write_file(folder / "compressed/top.png", "flat");
    testing::write_file(folder / "origin/2026-12/IMG_2.JPG", "full size");
    testing::write_file(folder / "uploads.db", "catalogue");
    testing::write_file(dir.path() / "outside.txt", "outside");
    // Both links lie inside "compressed" but lead to things that exist outside it, so a reader
    // that followed them would find bytes to return and fail the test.
    fs::create_symlink(folder / "uploads.db", folder / "compressed/link.jpg");
    fs::create_directory_symlink(folder / "origin", folder / "compressed/linked");
    // Opening a FIFO for reading normally blocks until a writer comes, so a reader that did not
    // mind the file type could hang here.
    ASSERT_EQ(::mkfifo((folder / "compressed/fifo.jpg").c_str(), 0600), 0);

    struct Case {
        std::string path;
        std::optional<std::string> bytes;  // absent: refused
        std::string content_type = "";
    };
    // %20 is decoded to find the name with a space, while escaped dots and slashes get no further
    // than plain ones. Doubled slashes count as one. A directory, the root, a missing name and a
    // byte that is not UTF-8 are refused as well.
    const Case cases[] = {
        {"/2026-12/IMG%201.JPG", "preview", "image/jpeg"},
        {"/top.png", "flat", "image/png"},
        {"//2026-12//IMG%201.JPG", "preview", "image/jpeg"},
        {"/../uploads.db", std::nullopt},
        {"/2026-12/../../uploads.db", std::nullopt},
        {"/%2e%2e/uploads.db", std::nullopt},
        {"/..%2Fuploads.db", std::nullopt},
        {"/../origin/2026-12/IMG_2.JPG", std::nullopt},
        {"/../../outside.txt", std::nullopt},
        {"/link.jpg", std::nullopt},
        {"/linked/2026-12/IMG_2.JPG", std::nullopt},
        {"/2026-12", std::nullopt},
        {"/fifo.jpg", std::nullopt},
        {"/", std::nullopt},
        {"/missing.jpg", std::nullopt},
        {"/%FF.jpg", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = read_preview(folder, c.path);
        if (!c.bytes) {
            EXPECT_FALSE(read.ok()) << c.path << " was read";
            continue;
        }
        ASSERT_TRUE(read.ok()) << c.path << ": " << read.error().message;
        EXPECT_EQ(read->bytes, *c.bytes) << c.path;
        EXPECT_EQ(read->content_type, c.content_type) << c.path;
    }
}

}  // namespace
}  // namespace vantrel::service

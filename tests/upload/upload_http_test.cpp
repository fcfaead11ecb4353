// Uploads over a real loopback socket through the HTTP server.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include <cstdio>
#include <set>

#include "catalogue/database.h"
#include "catalogue/file_hashes.h"
#include "catalogue/storage.h"
#include "platform/extended_attributes.h"
#include "http_api/server.h"
#include "support/http_client.h"
#include "support/multipart_builder.h"
#include "support/temp_dir.h"
#include "support/upload_driver.h"

namespace vantrel::upload {
namespace {

namespace fs = std::filesystem;
using testing::HttpClient;
using testing::ItemPart;
using testing::MultipartBuilder;

// GoogleTest builds a fresh fixture for each test, so every test gets its own temporary folder,
// upload context and server, and counters or rows from one test cannot reach another.
class UploadOverHttp : public ::testing::Test {
protected:
    // Storage is set up before the server starts. A fatal assertion here makes GoogleTest skip the
    // test body, so the tests use server_ without checking it for null.
    void SetUp() override {
        ASSERT_TRUE(catalogue::init_storage(folder()));
        http_api::ServerOptions options;
        options.threads = 2;
        // Port 0 lets the system pick a free port, so parallel runs don't collide. Requests must
        // therefore ask server_->port() for the real one.
        auto started = http_api::Server::start(http_api::build_router(uploads_.app, upload::upload_route(uploads_)),
                                               "127.0.0.1", 0, options);
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
    }

    fs::path folder() const { return dir_.path() / "backup"; }

    std::optional<testing::HttpResponse> post(const MultipartBuilder& builder, bool closed = true) const {
        return testing::http_request(server_->port(), "POST", "/upload",
                                     "content-type: " + builder.content_type() + "\r\n",
                                     std::string_view(builder.body(closed)));
    }

    // The same upload with its body in chunked transfer coding, in pieces of
    // an odd size.
    std::optional<testing::HttpResponse> post_chunked(const MultipartBuilder& builder) const {
        HttpClient client(server_->port());
        std::string request = "POST /upload HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: " + builder.content_type() +
                              "\r\ntransfer-encoding: chunked\r\n\r\n";
        const std::string body = builder.body(true);
        // The last piece is shorter, since substr stops at the end of the body: 20,000 bytes go
        // out as 7919, 7919 and 4162.
        for (std::size_t at = 0; at < body.size(); at += 7919) {
            const std::string_view piece = std::string_view(body).substr(at, 7919);
            // Chunk sizes are written in hex without a prefix, so a full piece of 7919 bytes is
            // announced as 1eef.
            request += fmt::format("{:x}\r\n", piece.size());
            request += piece;
            request += "\r\n";
        }
        // The chunk of size zero ends the body; without it the server would keep waiting for more.
        request += "0\r\n\r\n";
        if (!client.send(request)) return std::nullopt;
        return client.read_response();
    }

    // Member order matters: uploads_ is built from dir_, and members are destroyed in reverse, so
    // the server goes first while the context and the folder it works on still exist. The path
    // given to uploads_ must stay the same as folder().
    testing::TempDir dir_;
    upload::UploadContext uploads_ = upload::UploadContext::make(dir_.path() / "backup");
    std::unique_ptr<http_api::Server> server_;
};

// Sets just the four fields that the tests vary; the others keep ItemPart's defaults until a test
// overwrites them, as the video part below does.
ItemPart part_of(std::string id, std::string type, std::string filename, std::string content) {
    ItemPart part;
    part.id = std::move(id);
    part.type = std::move(type);
    part.filename = std::move(filename);
    part.content = std::move(content);
    return part;
}

TEST_F(UploadOverHttp, APhotoIsCommittedAndServedBack) {
    const std::string full(3 * 1024 * 1024 + 11, 'F');
    // The preview (type 2) and the full file (type 1) arrive as two requests under one id. The row
    // check further down shows that the second request leaves the preview's name in the row.
    auto reply = post(testing::item_part_body(part_of("p", "2", "IMG_0001.JPG", "preview")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, R"({"code":1,"filename":"IMG_0001.JPG","message":"File uploaded successfully"})");
    reply = post(testing::item_part_body(part_of("p", "1", "IMG_0001.JPG", full)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"code":1,"filename":"IMG_0001.JPG","message":"File uploaded successfully"})");
    EXPECT_EQ(testing::read_file(folder() / "origin" / "2023-11" / "IMG_0001.JPG"), full);
    EXPECT_EQ(testing::catalogue_row(folder(), "files", "p").at("compressed"), "IMG_0001.JPG");

    const auto download = testing::http_request(server_->port(), "GET", "/origin/download/IMG_0001.JPG");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200u);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 3 MiB bodies.
    EXPECT_TRUE(download->body == full);
}

// Feeds the file to the tool on standard input and keeps the first 64 characters, which are the
// hex digest; the rest of the output is ignored. If the pipe can't be opened or the tool prints
// nothing, the result is empty and the caller's comparison fails.
std::string sha256sum_of(const fs::path& file) {
    const std::string command = "sha256sum < '" + file.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char digits[65] = {};
    const std::size_t read = std::fread(digits, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(digits, read);
}

// Every stored file, a kept version among them, has the hash that a stock
// tool gives, whether its body came framed by its length or chunked; the
// rows name exactly the files stored, and where the file system keeps
// attributes each file carries its item's note.
TEST_F(UploadOverHttp, EveryStoredFileHasTheHashThatSha256sumGives) {
    std::string image(1'500'000, '\0');
    // The i / 977 term shifts the pattern by one every 977 bytes, so the data doesn't simply
    // repeat every 256 bytes. At i = 977 the sum is 30287 + 1, which gives byte 80 instead of 79.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 31 + i / 977) & 0xff);
    ItemPart video = part_of("live", "1", "IMG_0002.MOV", std::string(900'000, 'v'));
    video.media_type = "2";
    video.origin_type = "3";
    video.video_time = "2.5";
    for (auto part : {part_of("live", "2", "IMG_0002.JPG", "preview"), part_of("live", "1", "IMG_0002.HEIC", image)}) {
        part.origin_type = "3";
        ASSERT_EQ(post(testing::item_part_body(part))->body.substr(0, 9), R"({"code":1)");
    }
    ASSERT_EQ(post_chunked(testing::item_part_body(video))->body.substr(0, 9), R"({"code":1)");
    // Sent again with other bytes: the earlier picture is kept as a version.
    image[12345] ^= 0x10;
    // One flipped bit changes the picture's hash but not its size. The preview and the video go
    // again with the same bytes, and the count of four below shows that they gain no kept version.
    for (auto part : {part_of("live", "2", "IMG_0002.JPG", "preview"), part_of("live", "1", "IMG_0002.HEIC", image),
                      video}) {
        part.origin_type = "3";
        ASSERT_EQ(post_chunked(testing::item_part_body(part))->body.substr(0, 9), R"({"code":1)");
    }

    // Places are relative to the folder with forward slashes, the same form as row.place, so the
    // two sets can be compared directly. Files outside the three listed folders, such as
    // uploads.db, are left out.
    std::set<std::string> stored;
    for (const auto& entry : fs::recursive_directory_iterator(folder())) {
        const std::string place = entry.path().lexically_relative(folder()).generic_string();
        if (entry.is_regular_file() && (place.starts_with("origin/") || place.starts_with("compressed/") ||
                                        place.starts_with(".replaced/"))) {
            stored.insert(place);
        }
    }
    ASSERT_EQ(stored.size(), 4u);  // the picture, its kept version, the video, the preview
    auto connection = catalogue::open_conn(folder() / "uploads.db");
    auto rows = catalogue::list_file_hashes(*connection);
    ASSERT_TRUE(rows.ok());
    std::set<std::string> hashed;
    const bool notes = platform::takes_user_attributes(folder());
    for (const auto& row : *rows) {
        hashed.insert(row.place);
        EXPECT_EQ(row.sha256, sha256sum_of(folder() / row.place)) << row.place;
        EXPECT_EQ(row.size, fs::file_size(folder() / row.place)) << row.place;
        EXPECT_EQ(row.item_id, "live");
        // Without attribute support only the note checks are skipped; the hash, size and id have
        // already been checked for this row.
        if (!notes) continue;
        auto note = platform::read_user_attribute(folder() / row.place, catalogue::item_note_attribute);
        ASSERT_TRUE(note.ok() && note->has_value()) << row.place;
        const auto decoded = catalogue::decode_item_note(**note);
        ASSERT_TRUE(decoded) << row.place;
        EXPECT_EQ(decoded->sha256, row.sha256) << row.place;
        EXPECT_EQ(decoded->id, "live");
        EXPECT_EQ(decoded->origin_type, "3");
    }
    // Equality works both ways: a stored file without a row fails, and so does a row without a
    // stored file.
    EXPECT_EQ(hashed, stored);
}

TEST_F(UploadOverHttp, RefusalsAndBrokenBodiesGetTheirReplies) {
    // This form has no type field. The refusal comes as a code in the body under status 200, while
    // the request after it, which isn't multipart, gets a plain 400.
    MultipartBuilder no_type;
    no_type.text("mediaType", "1").text("Id", "i").file("file", "a.jpg", "x");
    auto reply = post(no_type);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, R"({"code":1004,"error":"type not allowed temp"})");

    reply = testing::http_request(server_->port(), "POST", "/upload", "content-type: text/plain\r\n",
                                  std::string_view("hello"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400u);
    EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");

    // A body cut short: the client says more bytes come, then stops sending.
    const auto body = testing::item_part_body(part_of("c", "1", "c.jpg", std::string(100'000, 'c')));
    const std::string bytes = body.body();
    HttpClient client(server_->port());
    // The header announces the full length but only half the bytes follow, so the server is still
    // expecting data when the sending side closes.
    ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: " + body.content_type() +
                            "\r\ncontent-length: " + std::to_string(bytes.size()) + "\r\n\r\n" +
                            bytes.substr(0, bytes.size() / 2)));
    client.shutdown_send();
    (void)client.read_response();
    // Whatever reaches the client, nothing of the broken upload stays.
    for (int i = 0; i < 100 && !testing::temp_files_in(folder()).empty(); ++i) {
        // Cleanup may finish after the client has its answer, so the check polls for up to 100 ×
        // 50 ms, about five seconds, and stops as soon as no temporary files remain.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(testing::temp_files_in(folder()).empty());
    EXPECT_TRUE(testing::files_below(folder() / "staging").empty());
}

// Eight phones at once, items whose files share their names: every stored
// file holds its own item's bytes.
TEST_F(UploadOverHttp, ConcurrentClientsWithSameNamedItemsKeepEveryItemsBytes) {
    constexpr int clients = 8;
    constexpr int items_per_client = 5;
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    std::atomic<std::uint64_t> expected_bytes{0};
    for (int client = 0; client < clients; ++client) {
        // The client number is captured by value because the loop variable changes while threads
        // run. The rest is captured by reference, which holds because the threads are joined
        // before the test ends.
        threads.emplace_back([&, client] {
            for (int item = 0; item < items_per_client; ++item) {
                const std::string id = "c" + std::to_string(client) + "-" + std::to_string(item);
                // Only two stems exist, so 24 of the 40 items share IMG_0000 and 16 share
                // IMG_0001. The id inside the content is what tells their bytes apart.
                const std::string stem = "IMG_000" + std::to_string(item % 2);
                ItemPart preview = part_of(id, "2", stem + ".JPG", id + "-preview");
                ItemPart full = part_of(id, "1", stem + ".HEIC", id + std::string(200'000, 'i'));
                for (const auto& part : {preview, full}) {
                    // Counted before the reply is known, so the final total matches only if every
                    // part was taken in.
                    expected_bytes += part.content.size();
                    const auto reply = post(testing::item_part_body(part));
                    // The comma after the 1 keeps longer codes such as 1004 from counting as
                    // accepted.
                    if (reply && reply->body.starts_with(R"({"code":1,)")) ++accepted;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(accepted.load(), 2 * clients * items_per_client);
    for (int client = 0; client < clients; ++client) {
        for (int item = 0; item < items_per_client; ++item) {
            const std::string id = "c" + std::to_string(client) + "-" + std::to_string(item);
            // The file names are read from the row, not rebuilt from the stem, because items with
            // the same name can't all be stored under it.
            const auto row = testing::catalogue_row(folder(), "files", id);
            ASSERT_FALSE(row.empty()) << id;
            EXPECT_TRUE(testing::read_file(folder() / "origin" / row.at("subdir") / row.at("image_path")) ==
                        id + std::string(200'000, 'i'))
                << id;
            EXPECT_EQ(testing::read_file(folder() / "compressed" / row.at("subdir") / row.at("compressed")),
                      id + "-preview");
        }
    }
    // The counter covers file contents alone, without the multipart framing. Each item adds
    // 200,004 bytes for the picture and 12 for the preview, so 40 items give 8,000,640.
    EXPECT_EQ(uploads_.bytes_uploaded->load(), expected_bytes.load());
}

}  // namespace
}  // namespace vantrel::upload

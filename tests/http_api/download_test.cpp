/*
 * Tests the download routes over real connections: a name asked for under origin or compressed is
 * looked up in the catalogue for its subdirectory, then answered with the file or a fixed 404
 * body, and the outcome is logged and counted. The Downloads fixture runs a server on its own
 * folder, and its helpers add catalogue rows and check whole replies. Further tests cover symbolic
 * links, clients that read slowly or not at all, and the registry whose tickets keep a transfer
 * listed while they live. A LogCapture has to exist before the request whose log line it checks.
 */
#include "http_api/downloads.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "http_api/basic_session.h"
#include "catalogue/layout.h"
#include "catalogue/rebuild.h"
#include "support/catalogue_fixture.h"
#include "support/log_capture.h"
#include "support/planted_links.h"
#include "test_server.h"

namespace vantrel::http_api::test {
namespace {

using testing::HttpClient;
using testing::LogCapture;
using testing::make_request;
using testing::write_file;

const std::string not_found_body = R"({"error":"File not found"})";

// Google Test builds a new fixture object for each test, so server, folder and byte counter start
// afresh and a test can compare downloaded() with absolute numbers.
class Downloads : public ::testing::Test {
protected:
    // Adds one row with the same name in image_path and compressed, since ?2 is used twice, so a
    // lookup by that name finds the subdir for either route. The ASSERT lines return from this
    // helper alone: after a failure the calling test goes on without the row.
    void record(std::string_view id, std::string_view image, std::optional<std::string_view> subdir) {
        auto statement = db_.prepare("INSERT INTO files (id, image_path, compressed, subdir) VALUES (?1, ?2, ?2, ?3)");
        ASSERT_TRUE(statement.ok());
        ASSERT_TRUE(statement->bind_text(1, id).ok());
        ASSERT_TRUE(statement->bind_text(2, image).ok());
        // An absent subdir becomes NULL and an empty one stays an empty string. Both must count as
        // no subdirectory, and the tests check the two forms separately.
        if (subdir) {
            ASSERT_TRUE(statement->bind_text(3, *subdir).ok());
        } else {
            ASSERT_TRUE(statement->bind_null(3).ok());
        }
        ASSERT_TRUE(statement->run().ok());
    }

    // The base argument is the file name expected in content-disposition, which can be shorter
    // than the name asked for: a%2Fb.jpg comes back as b.jpg. The size has to be announced up
    // front, hence a content-length and no chunked body.
    void expect_served(const std::optional<testing::HttpResponse>& response, std::string_view base,
                       std::string_view content) {
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200u);
        EXPECT_FALSE(response->chunked);
        EXPECT_EQ(response->header("content-length"), std::to_string(content.size()));
        EXPECT_EQ(response->header("accept-ranges"), "bytes");
        EXPECT_EQ(response->header("content-type"), "application/octet-stream");
        EXPECT_EQ(response->header("content-disposition"), "attachment; filename=\"" + std::string(base) + "\"");
        EXPECT_EQ(response->header("access-control-allow-origin"), "*");
        // Compared as a bool because EXPECT_EQ would print both bodies on a mismatch, and some of
        // them are megabytes long.
        EXPECT_TRUE(response->body == content) << "body differs (" << response->body.size() << " bytes)";
    }

    void expect_not_found(const std::optional<testing::HttpResponse>& response) {
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 404u);
        EXPECT_EQ(response->header("content-type"), "application/json");
        EXPECT_EQ(response->body, not_found_body);
    }

    std::uint64_t downloaded() { return served_.state().bytes_downloaded->load(); }

    // Must stay the first member: the three below are initialised from its folder, and members are
    // destroyed in reverse order, so the database connection goes before the server and folder do.
    ServedFolder served_;
    catalogue::Connection db_ = make_catalogue(served_.folder());
    std::filesystem::path origin_ = served_.folder() / "origin";
    std::filesystem::path compressed_ = served_.folder() / "compressed";
};

// Both copies exist at first, so the body tells which place was tried first. Removing the one in
// the month folder while its row still names that folder shows that the search falls back to the
// top.
TEST_F(Downloads, RecordedSubdirectoryIsServedFirstThenTheKindDirectory) {
    record("i1", "a.jpg", "2023-11");
    write_file(origin_ / "2023-11" / "a.jpg", "in month");
    write_file(origin_ / "a.jpg", "at top");
    expect_served(served_.get("/origin/download/a.jpg"), "a.jpg", "in month");

    std::filesystem::remove(origin_ / "2023-11" / "a.jpg");
    expect_served(served_.get("/origin/download/a.jpg"), "a.jpg", "at top");
}

// The copy in 2023-11 is there from the start, yet no row points to that folder, so the first
// request must give 404. The second request, after a copy is put at the top, shows that the name
// itself was never the obstacle.
TEST_F(Downloads, NameWithoutRecordOrWithEmptySubdirIsLookedForAtTheTopOnly) {
    record("i1", "empty.jpg", "");
    record("i2", "null.jpg", std::nullopt);
    for (const std::string name : {"empty.jpg", "null.jpg", "unknown.jpg"}) {
        SCOPED_TRACE(name);
        write_file(compressed_ / "2023-11" / name, "hidden");
        expect_not_found(served_.get("/compressed/download/" + name));
        write_file(compressed_ / name, "top " + name);
        expect_served(served_.get("/compressed/download/" + name), name, "top " + name);
    }
}

// Each file exists under one kind only, so a search that strayed into the other directory would
// turn a 404 into a 200.
TEST_F(Downloads, EachRouteSearchesOnlyItsOwnDirectory) {
    write_file(compressed_ / "only_preview.jpg", "p");
    write_file(origin_ / "only_origin.jpg", "o");
    expect_not_found(served_.get("/origin/download/only_preview.jpg"));
    expect_not_found(served_.get("/compressed/download/only_origin.jpg"));
    expect_served(served_.get("/compressed/download/only_preview.jpg"), "only_preview.jpg", "p");
}

TEST_F(Downloads, EncodedSlashLooksUpTheFullNameButServesTheBaseName) {
    record("i1", "a/b.jpg", "2023-11");
    write_file(origin_ / "2023-11" / "b.jpg", "base");
    write_file(origin_ / "a" / "b.jpg", "must not be reached");
    expect_served(served_.get("/origin/download/a%2Fb.jpg"), "b.jpg", "base");
    // A backslash is an ordinary file name character on Linux, so the path library does not split
    // there; the name has to be cut at it explicitly to arrive at c.jpg.
    record("i2", "..\\..\\c.jpg", "2023-11");
    write_file(origin_ / "2023-11" / "c.jpg", "backslashed");
    expect_served(served_.get("/origin/download/..%5C..%5Cc.jpg"), "c.jpg", "backslashed");
}

// %C3%BC are the two UTF-8 bytes of ü. They must reach both the file lookup and the
// content-disposition header unchanged, without being escaped again.
TEST_F(Downloads, PercentDecodedNamesAreServedUnderTheirRawBytes) {
    write_file(origin_ / "IMG 1 ü.jpg", "spaced");
    expect_served(served_.get("/origin/download/IMG%201%20%C3%BC.jpg"), "IMG 1 ü.jpg", "spaced");
}

// The request decodes to x/missing.jpg but the warning names missing.jpg, the part that is looked
// for on disk. A refused download must leave the byte counter alone.
TEST_F(Downloads, MissingFileAnswers404AndLogsTheBaseName) {
    LogCapture log;
    expect_not_found(served_.get("/origin/download/x%2Fmissing.jpg"));
    EXPECT_TRUE(log.has("WARN", "vantrel_lib::server", "下载文件不存在: missing.jpg"));
    EXPECT_EQ(downloaded(), 0u);
}

TEST_F(Downloads, NulInTheNameFindsNoFile) {
    // This file is what a lookup would find if the name were cut at its NUL byte, as a C string
    // is, so the 404 shows that the whole name counts.
    write_file(origin_ / "a", "a");
    expect_not_found(served_.get("/origin/download/a%00.jpg"));
}

// A megabyte here is 1048576 bytes: 5242880 / 1048576 gives 5.0, while 1000 bytes come to about
// 0.001 and are logged as 0.0. The counter adds up exact bytes over both downloads, not the
// rounded figures.
TEST_F(Downloads, LogsSizeInMegabytesWithOneDecimalAndCountsIt) {
    write_file(origin_ / "five.bin", std::string(5242880, 'x'));
    write_file(origin_ / "small.bin", std::string(1000, 'y'));
    LogCapture log;
    const auto five = served_.get("/origin/download/five.bin");
    ASSERT_TRUE(five);
    EXPECT_EQ(five->body.size(), 5242880u);
    EXPECT_EQ(downloaded(), 5242880u);
    ASSERT_TRUE(served_.get("/origin/download/small.bin"));
    EXPECT_EQ(downloaded(), 5242880u + 1000u);
    EXPECT_TRUE(log.has("INFO", "vantrel_lib::server", "下载(流式): five.bin (5.0 MB)"));
    EXPECT_TRUE(log.has("INFO", "vantrel_lib::server", "下载(流式): small.bin (0.0 MB)"));
}

TEST_F(Downloads, LargeFileArrivesByteForByte) {
    // Needs more than three send budgets, and the odd 12345 bytes keep the last portion from being
    // a full one. The varied bytes make a portion that is lost, repeated or out of order show up
    // in the comparison.
    std::string content(3 * download_send_budget + 12345, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(origin_ / "big.mov", content);
    expect_served(served_.get("/origin/download/big.mov"), "big.mov", content);
    // An empty file is still a file: it gets a 200 with content-length 0, not the 404 reply.
    write_file(origin_ / "empty.mov", "");
    expect_served(served_.get("/origin/download/empty.mov"), "empty.mov", "");
}

TEST_F(Downloads, HeadRunsTheWholeStepAndSendsTheHeadOnly) {
    write_file(origin_ / "h.jpg", "12345");
    LogCapture log;
    HttpClient client(served_.port());
    ASSERT_TRUE(client.send(make_request("HEAD", "/origin/download/h.jpg")));
    // The head announces five bytes that never come, so the client has to be told not to wait for
    // them.
    const auto head = client.read_response(/*head_request=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->header("content-disposition"), "attachment; filename=\"h.jpg\"");
    // The counter and the log treat a HEAD like the full download, although no body byte is sent.
    EXPECT_EQ(downloaded(), 5u);
    EXPECT_TRUE(log.has("INFO", "vantrel_lib::server", "下载(流式): h.jpg (0.0 MB)"));
    // Nothing of the body may follow the head.
    ASSERT_TRUE(client.send(make_request("GET", "/ping")));
    // Read from the same connection: stray body bytes would stand before this reply's status line
    // and spoil it.
    const auto next = client.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"code":1,"message":"Successfully"})");
}

// A directory would get a 200 head and then a body that fails at once.
TEST_F(Downloads, DirectoriesAreNeverServed) {
    // Writing this file also makes 2023-11 a directory under origin, which the last target below
    // then names.
    write_file(origin_ / "2023-11" / "x.jpg", "x");
    // With a NULL subdir the name 2023-11 is looked for at the top, exactly where the directory of
    // that name lies.
    record("i1", "2023-11", std::nullopt);
    // The target a%2F decodes to a/, which leaves an empty base name; joined to the kind directory
    // that would give the directory itself.
    for (const std::string target : {"/origin/download/.", "/origin/download/..", "/origin/download/a%2F",
                                     "/origin/download/2023-11"}) {
        SCOPED_TRACE(target);
        expect_not_found(served_.get(target));
    }
    EXPECT_EQ(downloaded(), 0u);
}

// A name that no header value can carry is answered like a missing file.
TEST_F(Downloads, NamesThatCannotBeAHeaderValueAnswer404) {
    for (const auto& [encoded, name] : std::vector<std::pair<std::string, std::string>>{
             {"a%0Db.jpg", "a\rb.jpg"}, {"a%0A.jpg", "a\n.jpg"}, {"a%01.jpg", "a\x01.jpg"}, {"a%7F.jpg", "a\x7f.jpg"}}) {
        SCOPED_TRACE(encoded);
        // The file really exists under the name with its control byte, so the 404 comes from the
        // name and not from a missing file.
        write_file(origin_ / name, "data");
        LogCapture log;
        expect_not_found(served_.get("/origin/download/" + encoded));
        EXPECT_TRUE(log.has("WARN", "vantrel_lib::server", "下载文件不存在: " + name));
    }
    // A tab is allowed in a header value.
    write_file(origin_ / "a\tb.jpg", "tab");
    expect_served(served_.get("/origin/download/a%09b.jpg"), "a\tb.jpg", "tab");
}

// One row is reachable by its image, video and compressed names. A row with a NULL subdir, a name
// without a row and a database that does not exist all give nullopt, so a caller cannot tell them
// apart and needs no error path.
TEST(LookupSubdir, FindsAnyOfTheThreeNamesAndIsAbsentOtherwise) {
    testing::TempDir dir;
    const auto path = dir / "uploads.db";
    auto db = make_catalogue(dir.path());
    ASSERT_TRUE(db.execute_batch("INSERT INTO files (id, image_path, video_path, compressed, subdir) VALUES "
                                 "('1', 'i.jpg', 'v.mov', 'c.jpg', '2023-11'), ('2', 'n.jpg', NULL, NULL, NULL)")
                    .ok());
    EXPECT_EQ(lookup_subdir(path, "i.jpg"), "2023-11");
    EXPECT_EQ(lookup_subdir(path, "v.mov"), "2023-11");
    EXPECT_EQ(lookup_subdir(path, "c.jpg"), "2023-11");
    EXPECT_EQ(lookup_subdir(path, "n.jpg"), std::nullopt);
    EXPECT_EQ(lookup_subdir(path, "other.jpg"), std::nullopt);
    EXPECT_EQ(lookup_subdir(dir / "missing" / "uploads.db", "i.jpg"), std::nullopt);
}

// A stored file or month folder that is a symbolic link, wherever it points,
// answers as a missing file, and so does its name after a rebuild, which
// makes no item of it; the real item beside it is still served.
TEST(DownloadLinks, ALinkAmongTheStoredFilesAnswersAsAMissingFileBeforeAndAfterARebuild) {
    // Holds the targets of the links, apart from every served folder, and outlives the server of
    // each case.
    testing::TempDir outside;
    for (const auto& link : testing::planted_link_cases(outside / "outside")) {
        SCOPED_TRACE(link.name);
        // Each case gets its own server and folder, so neither a planted link nor the rebuild of
        // one case can affect the next.
        ServedFolder served;
        make_catalogue(served.folder());
        testing::lay_out_beside_links(served.folder(), outside / "outside");
        testing::plant(served.folder(), link);
        const auto catalogue = catalogue::catalogue_path(served.folder());
        // The row makes the catalogue know the link, so the first refusals do not come merely from
        // a name without a record.
        testing::insert_rows(catalogue, {link.row});
        // Asks both routes for the linked name. The capture is made anew for each request, so the
        // warning of one route cannot satisfy the check of the other; the when text tells which
        // side of the rebuild failed.
        const auto expect_refused = [&](std::string_view when) {
            for (const auto& kind : {"origin", "compressed"}) {
                LogCapture log;
                const auto response = served.get("/" + std::string(kind) + "/download/" + link.file);
                ASSERT_TRUE(response) << when;
                EXPECT_EQ(response->status, 404u) << when << " " << kind;
                EXPECT_EQ(response->body, not_found_body) << when << " " << kind;
                EXPECT_TRUE(log.has("WARN", "vantrel_lib::server", "下载文件不存在: " + link.file)) << when;
            }
        };
        expect_refused("before the rebuild");
        ASSERT_TRUE(catalogue::rebuild_from_filesystem(catalogue, served.folder()));
        // The id a belongs to the real file, so the row inserted for the link must be gone after
        // the rebuild.
        EXPECT_EQ(testing::read_ids(catalogue), (std::vector<std::string>{"a"}));
        expect_refused("after the rebuild");
        const auto real = served.get("/origin/download/a.jpg");
        ASSERT_TRUE(real);
        EXPECT_EQ(real->status, 200u);
        EXPECT_EQ(real->body, std::string(100, 'a'));
    }
}

// Each download that meets a link logs where it lies and where it points.
TEST(DownloadLinks, TheLinkMetIsLoggedWithItsTarget) {
    testing::TempDir outside;
    const auto link = testing::planted_link_cases(outside / "outside").front();
    ServedFolder served;
    make_catalogue(served.folder());
    testing::lay_out_beside_links(served.folder(), outside / "outside");
    testing::plant(served.folder(), link);
    testing::insert_rows(catalogue::catalogue_path(served.folder()), {link.row});
    LogCapture log;
    ASSERT_TRUE(served.get("/origin/download/" + link.file));
    // Exactly one warning for the one request: none would hide the link, and more would mean that
    // a single download reports it repeatedly.
    EXPECT_EQ(log.count_containing(testing::link_warning(served.folder() / link.links[0], link.target)), 1u);
}

}  // namespace
}  // namespace vantrel::http_api::test

namespace vantrel::http_api::test {
namespace {

TEST(DownloadClients, AClientThatStopsReadingIsLetGo) {
    ServerOptions options = ServedFolder::quick_options();
    options.send_piece_timeout = std::chrono::seconds(1);
    ServedFolder served(options);
    // Far more than the socket buffers can hold, so the server must wait for the client.
    write_file(served.folder() / "origin" / "huge.mov", std::string(64u << 20, 'v'));

    testing::HttpClient client(served.port());
    ASSERT_TRUE(client.send(testing::make_request("GET", "/origin/download/huge.mov")));
    // Three seconds without reading exceed the one second limit, so the server should have given
    // up by the time the next line starts to wait.
    std::this_thread::sleep_for(std::chrono::seconds(3));  // not reading
    EXPECT_TRUE(client.wait_closed(std::chrono::seconds(10)))
        << "the server still holds the transfer of a client that stopped reading";
}

// The limit bounds each wait for the client, not the download: a client
// that reads slowly but steadily, for several times the limit, gets it all.
// Each of its pauses stays far below the limit even on a busy machine.
TEST(DownloadClients, ASlowClientThatKeepsReadingGetsTheWholeFile) {
    ServerOptions options = ServedFolder::quick_options();
    options.send_piece_timeout = std::chrono::seconds(2);
    ServedFolder served(options);
    const std::size_t size = 8u << 20;
    write_file(served.folder() / "origin" / "slow.mov", std::string(size, 's'));

    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    // Set before connecting, because the receive window is negotiated then. A small buffer fills
    // quickly, so the server feels the pauses instead of handing the file to the kernel at once.
    const int small = 64 * 1024;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(served.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // With the connection closed after the reply, the loop below can read until the end of the
    // stream without parsing content-length.
    const std::string request = testing::make_request("GET", "/origin/download/slow.mov", "Connection: close\r\n");
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

    // 64 KiB every 50 ms: about 6.5 s for the file, three times the limit.
    std::string received;
    std::vector<char> piece(64 * 1024);
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        const ssize_t got = ::recv(fd.get(), piece.data(), piece.size(), 0);
        // Zero is the server closing and a negative value an error; both end the loop, and the
        // size check at the end tells a full download from a cut one.
        if (got <= 0) break;
        received.append(piece.data(), static_cast<std::size_t>(got));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Guards the test itself: a transfer finished within twice the limit, 4 s, would not show that
    // the limit starts again with each wait.
    ASSERT_GT(std::chrono::steady_clock::now() - started, 2 * options.send_piece_timeout)
        << "the client did not read slowly enough to need the deadline moved";
    const auto body = received.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    // The 4 is the length of the blank line marker that ends the head, so what remains is the body
    // alone.
    EXPECT_EQ(received.size() - body - 4, size) << "the download was cut off";
}

// Entries are listed in the order they began. The name can be set later, as for the upload, which
// starts with an empty one, and a total of nullopt stands for an unknown size.
TEST(TransfersInFlight, ListsEachTransferWhileItsTicketLives) {
    auto registry = TransfersInFlight::make();
    auto first = registry->begin(TransferDirection::upload, "", 1000);
    {
        auto second = registry->begin(TransferDirection::download, "b.jpg", std::nullopt);
        first.add(300);
        first.set_name("a.jpg");
        second.add(7);
        const auto listed = registry->list();
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].name, "a.jpg");
        EXPECT_EQ(listed[0].bytes, 300u);
        EXPECT_EQ(listed[0].total, 1000u);
        EXPECT_EQ(listed[1].direction, TransferDirection::download);
        EXPECT_EQ(listed[1].total, std::nullopt);
    }
    ASSERT_EQ(registry->list().size(), 1u);
    // Moving a ticket hands over its entry without ending it: the count goes on from 300 to 301.
    // Assigning an empty ticket then ends the transfer, as its destruction would.
    TransferTicket moved = std::move(first);
    moved.add(1);
    EXPECT_EQ(registry->list().at(0).bytes, 301u);
    moved = TransferTicket();
    EXPECT_TRUE(registry->list().empty());
}

// The hook hears the turns between no transfer and some, not each transfer.
TEST(TransfersInFlight, TheActivityHookHearsTheFirstBeginAndTheLastEnd) {
    auto registry = TransfersInFlight::make();
    std::vector<bool> heard;
    auto upload = registry->begin(TransferDirection::upload, "a.jpg", 10);
    // The upload is already running, so the hook is called at once with true, before any further
    // begin or end.
    registry->set_activity_hook([&](bool busy) { heard.push_back(busy); });
    EXPECT_EQ(heard, std::vector<bool>{true}) << "a hook set hears the state now";
    {
        auto download = registry->begin(TransferDirection::download, "b.jpg", std::nullopt);
        // The download still runs here, so the number in flight drops from two to one and the hook
        // stays silent. The closing brace ends the download, and that last end brings the false.
        upload = TransferTicket();
    }
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
    auto again = registry->begin(TransferDirection::upload, "c.jpg", 1);
    EXPECT_EQ(heard, (std::vector<bool>{true, false, true}));
    registry->set_activity_hook({});
    again = TransferTicket();
    EXPECT_EQ(heard.size(), 3u) << "a removed hook hears nothing";
}

TEST_F(Downloads, ADownloadIsListedOnceItsBodyBeginsAndNotAfterItWasSent) {
    write_file(origin_ / "a.jpg", std::string(5000, 'a'));
    const auto registry = TransfersInFlight::make();
    const auto counted = std::make_shared<Counter>(0);
    {
        // Called directly rather than through the server, so that the test holds the counter and
        // registry and can look between the reply being made and its transfer beginning.
        auto reply = download_from(origin_, std::nullopt, "a.jpg", counted, registry);
        ASSERT_TRUE(std::holds_alternative<FileReply>(reply));
        // Nothing counts until the server knows how much of the file it sends.
        EXPECT_TRUE(registry->list().empty());
        EXPECT_EQ(counted->load(), 0u);
        // The file has 5000 bytes, but the listed total and the counter take the 1200 given here,
        // as for a range. The counter rises when the transfer begins, and the entry lasts until
        // the ticket leaves this block.
        const auto ticket = std::get<FileReply>(reply).begin_transfer(1200);
        const auto listed = registry->list();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].direction, TransferDirection::download);
        EXPECT_EQ(listed[0].name, "a.jpg");
        EXPECT_EQ(listed[0].total, 1200u);
        EXPECT_EQ(counted->load(), 1200u);
    }
    EXPECT_TRUE(registry->list().empty());

    // Through the server: the reply's ticket goes once the body is sent
    // (the server lets go of it just after the client has the last chunk).
    expect_served(served_.get("/origin/download/a.jpg"), "a.jpg", std::string(5000, 'a'));
    // Waits at most 200 times 10 ms, about 2 s; the check after the loop fails if the entry is
    // still there.
    for (int wait = 0; wait < 200 && !served_.state().transfers->list().empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served_.state().transfers->list().empty());
}

}  // namespace
}  // namespace vantrel::http_api::test

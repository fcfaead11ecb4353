// Downloads as a file server answers them: ranges, validators and HEAD, over
// a real socket, and a download that is cut off and resumed.
#include "http_api/file_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>

#include "common/unique_fd.h"
#include "support/eventually.h"
#include "test_server.h"

namespace vantrel::http_api::test {
namespace {

using testing::write_file;

// Content that varies with position, so bytes taken from the wrong offset are noticed: index 0
// gives 0x00 and index 1 gives 0xBB. Each byte comes from bits 13 to 20 of the product, so the
// pattern repeats every 2 MiB, and a shift by a multiple of that would go unseen.
std::string patterned(std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    return content;
}

// The two conversions are inverses for the preferred form, and blanks around a date are ignored
// when reading. Everything in the list gives nullopt: a missing zone, the two older HTTP date
// forms, an unknown month, day 32, hour 24 and a letter among the digits.
TEST(HttpDate, WritesThePreferredFormAndReadsItBack) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date(" Thu, 01 Jan 1970 00:00:00 GMT "), 0);
    for (const std::string_view bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sunday, 06-Nov-94 08:49:37 GMT",
                                       "Sun Nov  6 08:49:37 1994", "Sun, 06 Foo 1994 08:49:37 GMT",
                                       "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT",
                                       "Sun, 0x Nov 1994 08:49:37 GMT"}) {
        EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
    }
}

class FileRequests : public ::testing::Test {
protected:
    // Downloads the file once to learn its validators from the server instead of computing them
    // here. That request already adds 1000 to the byte counter, so the tests compare with a value
    // taken beforehand. A failed ASSERT in SetUp makes Google Test skip the test body.
    void SetUp() override {
        write_file(served_.folder() / "origin" / "v.mov", content_);
        const auto first = served_.get("/origin/download/v.mov");
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->header("etag"));
        ASSERT_TRUE(first->header("last-modified"));
        etag_ = *first->header("etag");
        last_modified_ = *first->header("last-modified");
        const auto modified = parse_http_date(last_modified_);
        ASSERT_TRUE(modified);
        modified_ = *modified;
    }

    // The header lines of a case, with {etag}, {date}, {older} and {newer} filled in.
    std::string fill(std::string text) const {
        // The tag is inserted as the server sent it, with its own quotes, so W/{etag} becomes the
        // weak form. HTTP dates count whole seconds, and ten of them put older and newer clearly
        // on either side.
        const std::pair<std::string, std::string> fields[] = {{"{etag}", etag_},
                                                              {"{date}", last_modified_},
                                                              {"{older}", http_date(modified_ - 10)},
                                                              {"{newer}", http_date(modified_ + 10)}};
        for (const auto& [mark, value] : fields) {
            // Searches from the start after each replacement, so it ends only because no value
            // contains its own mark; a new field has to keep to that.
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), value);
        }
        return text;
    }

    ServedFolder served_;
    const std::string content_ = patterned(1000);
    std::string etag_;
    std::string last_modified_;
    std::int64_t modified_ = 0;
};

// One request and the reply expected for it. The length is what the head announces and the counter
// adds, so a HEAD case has one too, although no body comes. An empty content_range means that the
// header must be absent, and 304 and 416 leave first and length at zero.
struct FileCase {
    std::string_view name;
    std::string_view method;
    std::string_view headers;  // request header lines, each ending in \r\n
    unsigned status;
    std::uint64_t first = 0;   // the bytes the body carries (200, 206)
    std::uint64_t length = 0;
    std::string_view content_range = {};
};

// All cases ask for the same 1000-byte file. A suffix of 100 starts at 1000 - 100 = 900; one of
// 5000 is clipped to the whole file yet stays a 206, and 990-2000 ends at 999, leaving 10 bytes. A
// well-formed range without any byte in the file gives 416, while one that is malformed, multiple
// or in another unit is ignored and gives 200. A weak tag is good enough for If-None-Match but not
// for If-Range, where joined bytes must be identical.
const FileCase file_cases[] = {
    {"plain GET", "GET", "", 200, 0, 1000},
    {"HEAD", "HEAD", "", 200, 0, 1000},
    {"first bytes", "GET", "Range: bytes=0-99\r\n", 206, 0, 100, "bytes 0-99/1000"},
    {"open-ended", "GET", "Range: bytes=900-\r\n", 206, 900, 100, "bytes 900-999/1000"},
    {"suffix", "GET", "Range: bytes=-100\r\n", 206, 900, 100, "bytes 900-999/1000"},
    {"suffix longer than the file", "GET", "Range: bytes=-5000\r\n", 206, 0, 1000, "bytes 0-999/1000"},
    {"last byte", "GET", "Range: bytes=999-999\r\n", 206, 999, 1, "bytes 999-999/1000"},
    {"end past the file", "GET", "Range: bytes=990-2000\r\n", 206, 990, 10, "bytes 990-999/1000"},
    {"unit in capitals, blanks around the range", "GET", "Range: Bytes= 10-19 \r\n", 206, 10, 10, "bytes 10-19/1000"},
    {"HEAD of a range", "HEAD", "Range: bytes=10-19\r\n", 206, 10, 10, "bytes 10-19/1000"},
    {"start at the end", "GET", "Range: bytes=1000-\r\n", 416, 0, 0, "bytes */1000"},
    {"empty suffix", "GET", "Range: bytes=-0\r\n", 416, 0, 0, "bytes */1000"},
    {"several ranges: whole file", "GET", "Range: bytes=0-1,5-6\r\n", 200, 0, 1000},
    {"other unit: whole file", "GET", "Range: items=0-1\r\n", 200, 0, 1000},
    {"backwards range: whole file", "GET", "Range: bytes=5-1\r\n", 200, 0, 1000},
    {"garbage range: whole file", "GET", "Range: bytes=a-b\r\n", 200, 0, 1000},
    {"matching tag", "GET", "If-None-Match: {etag}\r\n", 304},
    {"matching tag, HEAD", "HEAD", "If-None-Match: {etag}\r\n", 304},
    {"tag in a list", "GET", "If-None-Match: \"x\", {etag}\r\n", 304},
    {"weak form of the tag", "GET", "If-None-Match: W/{etag}\r\n", 304},
    {"any tag", "GET", "If-None-Match: *\r\n", 304},
    {"other tag", "GET", "If-None-Match: \"other\"\r\n", 200, 0, 1000},
    {"unchanged since its date", "GET", "If-Modified-Since: {date}\r\n", 304},
    {"unchanged since later", "GET", "If-Modified-Since: {newer}\r\n", 304},
    {"changed since earlier", "GET", "If-Modified-Since: {older}\r\n", 200, 0, 1000},
    {"unreadable date", "GET", "If-Modified-Since: yesterday\r\n", 200, 0, 1000},
    {"tag decides over date", "GET", "If-None-Match: \"other\"\r\nIf-Modified-Since: {date}\r\n", 200, 0, 1000},
    {"range if the tag holds", "GET", "Range: bytes=0-9\r\nIf-Range: {etag}\r\n", 206, 0, 10, "bytes 0-9/1000"},
    {"range if the date holds", "GET", "Range: bytes=0-9\r\nIf-Range: {date}\r\n", 206, 0, 10, "bytes 0-9/1000"},
    {"other tag: whole file", "GET", "Range: bytes=0-9\r\nIf-Range: \"other\"\r\n", 200, 0, 1000},
    {"weak tag: whole file", "GET", "Range: bytes=0-9\r\nIf-Range: W/{etag}\r\n", 200, 0, 1000},
    {"other date: whole file", "GET", "Range: bytes=0-9\r\nIf-Range: {older}\r\n", 200, 0, 1000},
};

TEST_F(FileRequests, RangesValidatorsAndHeadAnswerAsAFileServerDoes) {
    for (const auto& c : file_cases) {
        SCOPED_TRACE(c.name);
        const bool head = c.method == "HEAD";
        // Taken anew for each case, since the counter keeps growing through the whole table.
        const auto before = served_.state().bytes_downloaded->load();
        // A new connection for each case, so a reply that leaves bytes behind can only disturb the
        // ping of its own case.
        testing::HttpClient client(served_.port());
        ASSERT_TRUE(client.send(testing::make_request(c.method, "/origin/download/v.mov", fill(std::string(c.headers)))));
        // Replies to HEAD can announce a length without a body; the flag keeps the client from
        // waiting for it.
        const auto response = client.read_response(head);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_FALSE(response->chunked);
        EXPECT_EQ(response->header("accept-ranges"), "bytes");
        EXPECT_EQ(response->header("access-control-allow-origin"), "*");
        // Compared as optionals, so a content-range on a plain 200 fails just as a missing one on
        // a 206 does.
        EXPECT_EQ(response->header("content-range"),
                  c.content_range.empty() ? std::nullopt : std::optional<std::string>(c.content_range));
        const bool carries = c.status == 200 || c.status == 206;
        // The table makes no demand on the validators of a 416, but a 304 must repeat them like a
        // full reply.
        if (c.status != 416) {
            EXPECT_EQ(response->header("etag"), etag_);
            EXPECT_EQ(response->header("last-modified"), last_modified_);
        }
        if (carries) {
            // The length of the part sent, not of the file: 10 for bytes 10-19, and the same for
            // HEAD of that range.
            EXPECT_EQ(response->header("content-length"), std::to_string(c.length));
            EXPECT_EQ(response->header("content-type"), "application/octet-stream");
            EXPECT_EQ(response->header("content-disposition"), "attachment; filename=\"v.mov\"");
            if (!head) {
                EXPECT_TRUE(response->body == content_.substr(c.first, c.length)) << "body differs";
            }
            // The counter takes what the reply carries, HEAD included.
            EXPECT_EQ(served_.state().bytes_downloaded->load() - before, c.length);
        } else {
            EXPECT_TRUE(response->body.empty());
            EXPECT_FALSE(response->has_header("content-disposition"));
            // A reply without file content must not count as downloaded bytes.
            EXPECT_EQ(served_.state().bytes_downloaded->load(), before);
        }
        if (c.status == 304) {
            EXPECT_FALSE(response->has_header("content-length"));
        }
        if (c.status == 416) {
            // Unlike a 304, which ends with its head by definition, a 416 may have a body, so on a
            // connection that stays open the client needs the zero to know that none follows.
            EXPECT_EQ(response->header("content-length"), "0");
        }
        // The connection carries the next request.
        ASSERT_TRUE(client.send(testing::make_request("GET", "/ping")));
        // A clean ping reply shows that the previous answer ended exactly where its head said.
        const auto next = client.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, R"({"code":1,"message":"Successfully"})");
    }
}

TEST_F(FileRequests, AReplacedFileGetsANewTagAndOldValidatorsNoLongerHold) {
    // Written under another name and then renamed over the old one, so the path leads to a new
    // file while bytes and size stay the same. A tag built from content or size alone would not
    // change here.
    const auto replaced = served_.folder() / "origin" / "v.mov.new";
    write_file(replaced, patterned(1000));  // the same bytes, another file
    std::filesystem::rename(replaced, served_.folder() / "origin" / "v.mov");
    const auto fresh = served_.get("/origin/download/v.mov");
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->header("etag"), etag_);
    const auto not_matching =
        testing::http_request(served_.port(), "GET", "/origin/download/v.mov", "If-None-Match: " + etag_ + "\r\n");
    ASSERT_TRUE(not_matching);
    EXPECT_EQ(not_matching->status, 200u);
    // The range must be dropped when its tag is stale: the client would otherwise join ten bytes
    // of the new file to what it holds of the old one. It gets all 1000 bytes with a 200 instead.
    const auto stale_range = testing::http_request(served_.port(), "GET", "/origin/download/v.mov",
                                                   "Range: bytes=0-9\r\nIf-Range: " + etag_ + "\r\n");
    ASSERT_TRUE(stale_range);
    EXPECT_EQ(stale_range->status, 200u);
    EXPECT_EQ(stale_range->body.size(), 1000u);
}

// Asks the planner directly, without server or file. With no range an empty file is sent whole, as
// zero bytes. Position 0 already lies past its end, and a suffix of 5 has nothing to clip to,
// whereas an overlong suffix of a file with content gives all of it.
TEST(FileRequestPlan, AnEmptyFileHasNoSatisfiableRange) {
    const FileIdentity empty{0, 1, 0, 1, 1};
    EXPECT_EQ(plan_file_reply(empty, {}).answer, FileAnswer::whole);
    EXPECT_EQ(plan_file_reply(empty, {.range = "bytes=0-"}).answer, FileAnswer::unsatisfiable);
    EXPECT_EQ(plan_file_reply(empty, {.range = "bytes=-5"}).answer, FileAnswer::unsatisfiable);
}

// Reads the head and `body_bytes` of the body of a download, then hangs up.
std::optional<std::string> read_then_hang_up(std::uint16_t port, const std::string& request, std::size_t body_bytes,
                                             std::string& head) {
    // Owns the socket, so each return closes it; on success that close is the hang-up, with most
    // of the download still unsent or unread.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    // A server that stalls makes recv fail after 20 s, and the caller gets nullopt instead of a
    // test that never ends.
    const timeval timeout{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string received;
    std::size_t head_end = std::string::npos;
    char piece[65536];
    // The first condition must come first: while the head is incomplete head_end is npos, and npos
    // + 4 would wrap round to 3.
    while (head_end == std::string::npos || received.size() < head_end + 4 + body_bytes) {
        const ssize_t got = ::recv(fd.get(), piece, sizeof piece, 0);
        // Also covers a server that closes before enough of the body has come, so a result always
        // has the full body_bytes.
        if (got <= 0) return std::nullopt;
        received.append(piece, static_cast<std::size_t>(got));
        // Searches everything received so far, because the blank line can be split between two
        // pieces.
        if (head_end == std::string::npos) head_end = received.find("\r\n\r\n");
    }
    head = received.substr(0, head_end + 4);
    // Bytes received beyond body_bytes are dropped, so the length returned is exactly the offset
    // at which a resumed download has to start.
    return received.substr(head_end + 4, body_bytes);
}

TEST(DownloadResume, ADownloadCutOffAndResumedWithRangeGivesTheWholeFile) {
    ServedFolder served;
    // Far more than the socket buffers hold, so the cut falls in the middle.
    const std::string content = patterned(40u << 20);
    write_file(served.folder() / "origin" / "long.mov", content);

    std::string head;
    // 7340032 + 12345 = 7352377. This is no multiple of the 2 MiB after which the pattern repeats,
    // so a resume from the wrong place, such as the start of the file, cannot match by chance.
    const std::size_t cut = (7u << 20) + 12345;
    const auto first_part = read_then_hang_up(served.port(), testing::make_request("GET", "/origin/download/long.mov"),
                                              cut, head);
    ASSERT_TRUE(first_part);
    std::string lower_head = head;
    // Header names may come in any case, so the search runs on a lowered copy. It has the same
    // length, so positions found in it hold for head too, from which the tag is cut with its case
    // intact.
    for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto etag_at = lower_head.find("etag: ");
    ASSERT_NE(etag_at, std::string::npos) << head;
    // The 6 skips the header name, colon and blank. With the header at 100 and its line ending at
    // 120, this takes 120 - 100 - 6 = 14 characters from 106.
    const std::string etag = head.substr(etag_at + 6, head.find("\r\n", etag_at) - etag_at - 6);

    // Asks for everything from the cut onwards, provided the tag still holds; a changed file would
    // give a 200 and fail the next check.
    const auto rest = testing::http_request(served.port(), "GET", "/origin/download/long.mov",
                                            "Range: bytes=" + std::to_string(cut) + "-\r\nIf-Range: " + etag + "\r\n");
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->status, 206u);
    // Range ends are inclusive, hence the size less one: bytes 7352377-41943039/41943040.
    EXPECT_EQ(rest->header("content-range"),
              "bytes " + std::to_string(cut) + "-" + std::to_string(content.size() - 1) + "/" +
                  std::to_string(content.size()));
    EXPECT_TRUE(*first_part + rest->body == content) << "the joined download differs from the file";
}

// A client that asks for a download, reads its head, says it sends no more
// and then resets the connection while the server is still sending: the
// server's next write meets a connection the peer has closed (EPIPE).
bool hang_up_mid_download(std::uint16_t port, const std::string& request) {
    // A false result means that the connection or the head failed before the hang-up, so the case
    // was not reached at all.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;  // the server soon waits for the client to read
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    const timeval timeout{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string received;
    char piece[4096];
    // Reads no further than needed to see the complete head: the reply has then begun, and the
    // rest of the body keeps the server busy sending.
    while (received.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd.get(), piece, sizeof piece, 0);
        if (got <= 0) return false;
        received.append(piece, static_cast<std::size_t>(got));
    }
    ::shutdown(fd.get(), SHUT_WR);
    // Lingering switched on with zero seconds makes close drop unsent data and send a reset
    // instead of an orderly end. It has to be set before the descriptor is closed on return.
    const linger reset{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return true;  // closing now resets the connection
}

// sendfile(2) cannot be told not to raise SIGPIPE; unheld, the signal ends
// the whole server when a client hangs up in the middle of a download.
TEST(DownloadResume, AClientThatHangsUpMidDownloadLeavesTheServerServing) {
    ServedFolder served;
    // 64 MiB, far beyond what the socket buffers take in, so the server is still sending when the
    // client goes.
    write_file(served.folder() / "origin" / "long.mov", patterned(64u << 20));
    // All rounds use the same server, so each one also shows that it got over the hang-up before.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(hang_up_mid_download(served.port(), testing::make_request("GET", "/origin/download/long.mov")));
        // The server notices the reset at its own pace, so the list is polled until the ticket has
        // been released. The ping comes after that, when the broken transfer has been dealt with.
        EXPECT_TRUE(testing::eventually([&] { return served.state().transfers->list().empty(); }))
            << "the cut-off download is still listed";
        const auto ping = served.get("/ping");
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->status, 200u);
    }
}

}  // namespace
}  // namespace vantrel::http_api::test

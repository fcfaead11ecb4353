// The replies' bytes as a client receives them over a real socket: status
// line, header names, their order and values, and body, for every HTTP
// version and connection ending. The phone app reads these replies; they
// must not change when the way they are written does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "http_api/file_request.h"
#include "test_server.h"

namespace vantrel::http_api::test {
namespace {

using testing::HttpClient;

// These lines stand in the expected bytes of every reply below, refusals and bare 404s included,
// after any content type or allow lines and before Content-Length. A change to their text or place
// therefore fails every case at once.
constexpr std::string_view cors =
    "access-control-allow-origin: *\r\n"
    "vary: origin, access-control-request-method, access-control-request-headers\r\n";

// Builds the whole expected /ping reply. `connection` is either empty or one complete header line
// with its own CRLF, since it is pasted in just before the empty line that ends the head.
std::string ping_reply(std::string_view status_line, std::string_view connection, bool with_body = true) {
    // The length stays 35, the size of the JSON text, even when `with_body` is false: a reply to
    // HEAD states the length the GET body would have.
    return std::string(status_line) + "\r\nContent-Type: application/json\r\n" + std::string(cors) +
           "Content-Length: 35\r\n" + std::string(connection) + "\r\n" +
           (with_body ? R"({"code":1,"message":"Successfully"})" : "");
}

struct BytesCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    std::string name;
    std::string request;   // sent whole; the client then ends its sending side
    std::string expected;  // everything the server sends until it closes
};

// GoogleTest finds this by the argument's type and prints the case's name on failure instead of a
// dump of the struct.
void PrintTo(const BytesCase& c, std::ostream* out) { *out << c.name; }

std::vector<BytesCase> cases() {
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string ping_11 = "GET /ping HTTP/1.1\r\n" + host + "\r\n";
    // Lengths count UTF-8 bytes, not characters: the index text has 11 Chinese characters of 3
    // bytes each and 3 ASCII ones, 33 + 3 = 36. A Connection line is expected only where the
    // client asked for close or for HTTP/1.0 keep-alive, or where the server refuses the request
    // and ends the connection.
    return {
        {"ping", ping_11, ping_reply("HTTP/1.1 200 OK", "")},
        {"ping_close", "GET /ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         ping_reply("HTTP/1.1 200 OK", "Connection: close\r\n")},
        {"ping_http10", "GET /ping HTTP/1.0\r\n" + host + "\r\n", ping_reply("HTTP/1.0 200 OK", "")},
        {"ping_http10_keep_alive", "GET /ping HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n",
         ping_reply("HTTP/1.0 200 OK", "Connection: keep-alive\r\n")},
        {"ping_head", "HEAD /ping HTTP/1.1\r\n" + host + "\r\n", ping_reply("HTTP/1.1 200 OK", "", false)},
        {"ping_twice", ping_11 + ping_11, ping_reply("HTTP/1.1 200 OK", "") + ping_reply("HTTP/1.1 200 OK", "")},
        {"index", "GET / HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n" + std::string(cors) +
             "Content-Length: 36\r\n\r\n文件服务 - 上传和下载文件"},
        {"not_found", "GET /nowhere HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 404 Not Found\r\n" + std::string(cors) + "Content-Length: 0\r\n\r\n"},
        {"method_not_allowed", "POST /ping HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\nallow: GET,HEAD\r\n" + std::string(cors) + "Content-Length: 0\r\n\r\n"},
        {"preflight", "OPTIONS /upload HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 200 OK\r\naccess-control-allow-methods: *\r\naccess-control-allow-headers: *\r\n" +
             std::string(cors) + "Content-Length: 0\r\n\r\n"},
        {"bad_name", "GET /origin/download/%FF.jpg HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n" + std::string(cors) +
             "Content-Length: 40\r\n\r\nInvalid URL: Invalid UTF-8 in `filename`"},
        {"host_refused", "GET /ping HTTP/1.1\r\nHost: example.com\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\n" + std::string(cors) +
             "Content-Length: 40\r\nConnection: close\r\n\r\n" + R"({"code":1008,"error":"Host not allowed"})"},
        {"no_host", "GET /ping HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n" + std::string(cors) + "Content-Length: 0\r\nConnection: close\r\n\r\n"},
        {"unreadable_head", "garbage\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n" + std::string(cors) + "Content-Length: 0\r\nConnection: close\r\n\r\n"},
    };
}

class ReplyBytes : public ::testing::TestWithParam<BytesCase> {};

// Compares the whole stream up to the close, so a stray byte after the last reply fails as surely
// as a wrong header.
TEST_P(ReplyBytes, AreExactlyWhatTheClientReads) {
    const auto& expected = GetParam();
    ServedFolder served;
    HttpClient client(served.port());
    ASSERT_TRUE(client.send(expected.request));
    // An HTTP/1.1 connection stays open by default. Ending the sending side tells the server that
    // no further request comes, so it closes and `read_to_end` can return.
    client.shutdown_send();
    const auto received = client.read_to_end();
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, expected.expected);
}

INSTANTIATE_TEST_SUITE_P(Http, ReplyBytes, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<BytesCase>& c) { return c.param.name; });

// A stored file's head: the route's headers, CORS, then the file's own.
TEST(ReplyBytesOfAFile, HeadAndRangeHeadsAreExact) {
    ServedFolder served;
    const auto file = served.folder() / "compressed" / "p.jpg";
    testing::write_file(file, "0123456789");
    // The validators depend on the file's metadata, which differs on every run, so they are taken
    // from the file just written.
    struct stat metadata {};
    ASSERT_EQ(::stat(file.c_str(), &metadata), 0);
    const FileIdentity identity = FileIdentity::of(metadata);
    // Built with the server's own helpers: the test pins where these two lines stand and that they
    // match the file, not how a tag or date is formatted.
    const std::string validators =
        "ETag: " + strong_etag(identity) + "\r\nLast-Modified: " + http_date(identity.modified_seconds) + "\r\n";
    // The route's names are expected in lower case and the file's own in mixed case; the
    // comparison is exact, so the difference counts.
    const std::string route_headers =
        "content-type: application/octet-stream\r\ncontent-disposition: attachment; filename=\"p.jpg\"\r\n";

    // All three requests go out in one send on one connection, and the replies must come back in
    // the same order.
    HttpClient client(served.port());
    ASSERT_TRUE(client.send("GET /compressed/download/p.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                            "GET /compressed/download/p.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=2-4\r\n\r\n"
                            "GET /compressed/download/p.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=20-\r\n\r\n"));
    client.shutdown_send();
    const auto received = client.read_to_end();
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, "HTTP/1.1 200 OK\r\n" + route_headers + std::string(cors) + "Accept-Ranges: bytes\r\n" +
                             validators + "Content-Length: 10\r\n\r\n0123456789" +
                             "HTTP/1.1 206 Partial Content\r\n" + route_headers + std::string(cors) +
                             "Accept-Ranges: bytes\r\n" + validators +
                             "Content-Range: bytes 2-4/10\r\nContent-Length: 3\r\n\r\n234" +
                             "HTTP/1.1 416 Range Not Satisfiable\r\n" + std::string(cors) +
                             "Accept-Ranges: bytes\r\nContent-Range: bytes */10\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace vantrel::http_api::test

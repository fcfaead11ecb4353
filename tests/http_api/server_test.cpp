/*
 * Starts a real server for each test and checks what a client gets back over a socket. A table of
 * single requests fixes status, body, type, allow and CORS headers. Tests that open their own
 * client follow one connection through several exchanges, since leftover bytes or a wrong close
 * show up only there. The last tests start a second server to see it refused, and switch the
 * served folder through the state that the running server reads.
 */
#include "http_api/server.h"

#include <gtest/gtest.h>

#include "test_server.h"

namespace vantrel::http_api::test {
namespace {

using testing::HttpClient;
using testing::HttpResponse;
using testing::make_request;

const std::string ping_body = R"({"code":1,"message":"Successfully"})";
const std::string index_body = "文件服务 - 上传和下载文件";
const std::string bad_utf8_body = "Invalid URL: Invalid UTF-8 in `filename`";

void expect_cors(const HttpResponse& response) {
    EXPECT_EQ(response.header("access-control-allow-origin"), "*");
    EXPECT_EQ(response.header("vary"), std::string(vary_value));
}

// One request and its exact answer. An empty `content_type` or `allow` is itself a check: the
// header must be absent, not just blank.
struct RouteCase {
    std::string method;
    std::string target;
    unsigned status;
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> allow;
};

// Lets gtest name a failing case by method and target instead of dumping the struct's bytes.
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.method << " " << c.target; }

class RouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, AnswersWithStatusBodyAndCorsHeaders) {
    const auto& expected = GetParam();
    ServedFolder served;
    // Despite its name, `get` sends the method given as its second argument.
    const auto response = served.get(expected.target, expected.method);
    // Stops here when no reply came, since the lines below dereference it.
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, expected.status);
    EXPECT_EQ(response->body, expected.body);
    // An empty body must still announce its length, as "0".
    EXPECT_EQ(response->header("content-length"), std::to_string(expected.body.size()));
    EXPECT_EQ(response->header("content-type"), expected.content_type);
    EXPECT_EQ(response->header("allow"), expected.allow);
    expect_cors(*response);
    EXPECT_EQ(UploadRecord::get().begun, 0);
}

const std::string text_type = "text/plain; charset=utf-8";
const std::string json_type = "application/json";

// Paths are matched as sent: a query is ignored, but a trailing slash or an encoded letter (%70 is
// "p") gives 404. A known path with the wrong method gives 405 and lists the right ones. The file
// name is decoded, and must then be UTF-8: FF never occurs in it, C3 needs a continuation byte and
// 28 is "(", and ED A0 80 would encode the surrogate U+D800.
INSTANTIATE_TEST_SUITE_P(
    Http, RouteTable,
    ::testing::Values(RouteCase{"GET", "/", 200, index_body, text_type, {}},
                      RouteCase{"GET", "/ping", 200, ping_body, json_type, {}},
                      RouteCase{"GET", "/ping?probe=1", 200, ping_body, json_type, {}},
                      RouteCase{"GET", "/ping/", 404, "", {}, {}},
                      RouteCase{"GET", "/nowhere", 404, "", {}, {}},
                      RouteCase{"GET", "/%70ing", 404, "", {}, {}},
                      RouteCase{"POST", "/ping", 405, "", {}, "GET,HEAD"},
                      RouteCase{"POST", "/", 405, "", {}, "GET,HEAD"},
                      RouteCase{"DELETE", "/data", 405, "", {}, "GET,HEAD"},
                      RouteCase{"GET", "/upload", 405, "", {}, "POST"},
                      RouteCase{"HEAD", "/upload", 405, "", {}, "POST"},
                      RouteCase{"PUT", "/origin/download/a.jpg", 405, "", {}, "GET,HEAD"},
                      RouteCase{"GET", "/origin/download/", 404, "", {}, {}},
                      RouteCase{"GET", "/origin/download/a/b.jpg", 404, "", {}, {}},
                      RouteCase{"GET", "/origin/download/%FF.jpg", 400, bad_utf8_body, text_type, {}},
                      RouteCase{"GET", "/compressed/download/%C3%28", 400, bad_utf8_body, text_type, {}},
                      RouteCase{"GET", "/compressed/download/%ED%A0%80", 400, bad_utf8_body, text_type, {}}));

TEST(Http, HeadAnswersWithTheGetHeadAndNoBody) {
    ServedFolder served;
    HttpClient client(served.port());
    ASSERT_TRUE(client.send(make_request("HEAD", "/ping")));
    // The flag keeps the client from waiting for the body that content-length announces.
    const auto head = client.read_response(/*head_request=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->header("content-type"), "application/json");
    // The length is that of the GET body, 35 bytes, though none of them are sent.
    EXPECT_EQ(head->header("content-length"), std::to_string(ping_body.size()));
    expect_cors(*head);
    // Had a body followed the head, this next reply would not parse.
    ASSERT_TRUE(client.send(make_request("GET", "/")));
    const auto next = client.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200u);
    EXPECT_EQ(next->body, index_body);
}

// "/nowhere" has no route and "/upload" takes only POST, yet both give 200, so the answer comes
// before routing.
TEST(Http, OptionsIsAnsweredByTheCorsLayerOnAnyPath) {
    for (const std::string target : {"/upload", "/nowhere", "/ping"}) {
        SCOPED_TRACE(target);
        ServedFolder served;
        const auto response = served.get(target, "OPTIONS");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200u);
        EXPECT_EQ(response->body, "");
        EXPECT_EQ(response->header("access-control-allow-methods"), "*");
        EXPECT_EQ(response->header("access-control-allow-headers"), "*");
        expect_cors(*response);
        EXPECT_EQ(UploadRecord::get().begun, 0) << "no upload may start";
    }
}

TEST(Http, ServesRequestsOneAfterAnotherOnOneConnection) {
    ServedFolder served;
    HttpClient client(served.port());
    // Two requests sent at once, the first with a body its route never reads.
    ASSERT_TRUE(client.send(make_request("GET", "/ping", "", std::string_view("ignored")) + make_request("GET", "/")));
    // Replies must come in request order. The 7 unread bytes of "ignored" have to be skipped
    // first, or they would be parsed as the start of the second request.
    const auto first = client.read_response();
    const auto second = client.read_response();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, ping_body);
    EXPECT_EQ(second->body, index_body);
    // Neither the unread body nor the pipelining may have ended the connection, so it must carry a
    // third request.
    ASSERT_TRUE(client.send(make_request("GET", "/nowhere")));
    const auto third = client.read_response();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 404u);
}

TEST(Http, ClosesAfterAReplyWhenAskedTo) {
    ServedFolder served;
    HttpClient client(served.port());
    ASSERT_TRUE(client.send(make_request("GET", "/ping", "connection: close\r\n")));
    // The reply must arrive whole before the close.
    ASSERT_TRUE(client.read_response());
    EXPECT_TRUE(client.wait_closed(std::chrono::seconds(10)));
}

// After a head that cannot be parsed, there is no telling where the next request would begin, so
// the connection cannot be kept.
TEST(Http, MalformedHeadIsRefusedAndTheConnectionClosed) {
    ServedFolder served;
    HttpClient client(served.port());
    ASSERT_TRUE(client.send("NOT A REQUEST\r\n\r\n"));
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400u);
    EXPECT_TRUE(client.wait_closed(std::chrono::seconds(10)));
}

TEST(Http, StartFailsWithThePlatformWordingWhenThePortIsTaken) {
    // Must stay alive through the test, as it holds the port that the second server asks for.
    ServedFolder first;
    auto second = Server::start(build_router(first.state(), &fake_upload), "127.0.0.1", first.port());
    ASSERT_FALSE(second.ok());
    // 98 is EADDRINUSE on Linux; other platforms use another number.
    EXPECT_EQ(second.error().message, "Address already in use (os error 98)");
}

TEST(Http, StartRefusesAnAddressThatIsNotOne) {
    ServedFolder first;
    // Port 0 lets the system choose a free port, so only the address can make the start fail.
    auto server = Server::start(build_router(first.state(), &fake_upload), "not-an-address", 0);
    EXPECT_FALSE(server.ok());
}

// A folder switched while the server runs is used from the next request on.
TEST(Http, FolderSwitchTakesEffectAtTheNextRequest) {
    ServedFolder served;
    testing::TempDir other;
    // The same name exists in both folders, so the body alone tells which one answered.
    testing::write_file(served.folder() / "origin" / "a.jpg", "first");
    testing::write_file(other / "origin" / "a.jpg", "second");
    auto before = served.get("/origin/download/a.jpg");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->body, "first");
    // The running server sees this change without a restart because its router was built on the
    // same folder handle.
    served.state().folder_handle->set(other.path());
    auto after = served.get("/origin/download/a.jpg");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "second");
}

}  // namespace
}  // namespace vantrel::http_api::test

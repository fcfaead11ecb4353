// One request must not end the server: oversized heads and trailers are
// refused, and a handler's exception ends its own connection only.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "test_server.h"

namespace vantrel::http_api::test {
namespace {

using testing::HttpClient;
using testing::LogCapture;
using testing::make_request;

const std::string ping_body = R"({"code":1,"message":"Successfully"})";

// GET /ping with a chunked body of one byte, then `trailer` (field lines,
// each ending in CRLF) and the blank line; `extra_headers` go into the head.
std::string chunked_ping(std::string_view trailer, std::string_view extra_headers = {}) {
    std::string request = "GET /ping HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: chunked\r\n";
    request += extra_headers;
    request += "\r\n1\r\nz\r\n0\r\n";
    request += trailer;
    request += "\r\n";
    return request;
}

std::string repeated_fields(std::size_t total_bytes) {
    std::string fields;
    while (fields.size() < total_bytes) fields += "a: b\r\n";
    return fields;
}

// The server still answers a fresh connection.
void expect_still_serving(const ServedFolder& served) {
    const auto response = served.get("/ping");
    ASSERT_TRUE(response) << "the server stopped serving";
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, ping_body);
}

struct TrailerCase {
    std::string name;
    std::string request;
    unsigned status;
};

void PrintTo(const TrailerCase& c, std::ostream* out) { *out << c.name; }

class Trailers : public ::testing::TestWithParam<TrailerCase> {};

TEST_P(Trailers, CountAgainstTheHeadLimit) {
    const auto& expected = GetParam();
    ServedFolder served;
    HttpClient client(served.port());
    ASSERT_TRUE(client.send(expected.request));
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, expected.status);
    if (expected.status != 200) {
        EXPECT_TRUE(client.wait_closed(std::chrono::seconds(10)));
    }
    expect_still_serving(served);
}

const std::string big_header = "x-big: " + std::string(40'000, 'h') + "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Http, Trailers,
    ::testing::Values(
        TrailerCase{"small_trailer", chunked_ping("x-t: t\r\n"), 200},
        TrailerCase{"trailer_up_to_the_limit", chunked_ping(repeated_fields(60'000)), 200},
        // A field value this long once made the field container throw out
        // of the parser and end the process.
        TrailerCase{"one_field_of_65534_bytes", chunked_ping("x-t: " + std::string(65'534, 't') + "\r\n"), 400},
        TrailerCase{"one_field_of_70000_bytes", chunked_ping("x-t: " + std::string(70'000, 't') + "\r\n"), 400},
        // Short fields add up: without a limit they were all held in memory.
        TrailerCase{"flood_of_short_fields", chunked_ping(repeated_fields(4 * 1024 * 1024)), 400},
        TrailerCase{"head_and_trailer_together_too_large",
                    chunked_ping("x-t: " + std::string(30'000, 't') + "\r\n", big_header), 400},
        TrailerCase{"chunk_extension_too_large",
                    "GET /ping HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: chunked\r\n\r\n1;e=" +
                        std::string(70'000, 'e') + "\r\nz\r\n0\r\n\r\n",
                    400},
        TrailerCase{"head_too_large",
                    make_request("GET", "/ping", "x-big: " + std::string(70'000, 'h') + "\r\n"), 400}),
    [](const auto& test_info) { return test_info.param.name; });

// A trailer too large for an upload breaks its body like a lost connection.
TEST(Http, OversizedTrailerBreaksAStreamedBody) {
    ServedFolder served;
    HttpClient client(served.port());
    std::string request =
        "POST /upload HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: text/plain\r\ntransfer-encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n";
    request += "x-t: " + std::string(65'534, 't') + "\r\n\r\n";
    ASSERT_TRUE(client.send(request));
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "3 broken");
    expect_still_serving(served);
}

// A consumer that throws ends its own connection; the log says why and the
// server goes on.
TEST(Http, ConsumerExceptionEndsOnlyItsConnection) {
    ServedFolder served;
    UploadRecord::get().throw_on_data = "consumer fault";
    HttpClient idle(served.port());
    ASSERT_TRUE(idle.connected());
    LogCapture log;
    HttpClient client(served.port());
    ASSERT_TRUE(client.send(make_request("POST", "/upload", "content-type: text/plain\r\n", "body bytes")));
    EXPECT_TRUE(client.wait_closed(std::chrono::seconds(10)));
    EXPECT_TRUE(log.has("ERROR", "vantrel_lib::server", "处理请求失败: consumer fault"));
    expect_still_serving(served);
    // Another connection, open all along, is untouched.
    ASSERT_TRUE(idle.send(make_request("GET", "/ping")));
    const auto response = idle.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, ping_body);
}

}  // namespace
}  // namespace vantrel::http_api::test

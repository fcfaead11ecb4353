// No web page reaches the backup: requests that name a host other than an
// address (DNS rebinding), carry an origin that a page in a browser can have
// (a web site's, "null" of a sandboxed frame or a file, an extension's), or
// frame their body in a way that could be read as a second request are
// refused before any handler runs, over a real socket.
#include "http_api/request_guard.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/log_capture.h"
#include "test_server.h"

namespace vantrel::http_api::test {
namespace {

using testing::HttpClient;
using testing::LogCapture;

// Replies are compared with these texts in full. Both refusals share code 1008, so only the error
// text tells which check refused the request.
const std::string ping_body = R"({"code":1,"message":"Successfully"})";
const std::string host_refused_body = R"({"code":1008,"error":"Host not allowed"})";
const std::string origin_refused_body = R"({"code":1008,"error":"Origin not allowed"})";

// Sends raw request bytes on a fresh connection and reads one reply.
std::optional<testing::HttpResponse> request_once(const ServedFolder& served, const std::string& request) {
    HttpClient client(served.port());
    // A failed connect or send yields no value, just as an unreadable reply may, so callers assert
    // on the result before they use it.
    if (!client.connected() || !client.send(request)) return std::nullopt;
    return client.read_response();
}

// One request to send and the status it must get. The Host lines are raw text, so that a case can
// leave the field out or send it twice.
struct HostCase {
    std::string name;
    std::string head_lines;  // the Host lines, each ending in CRLF
    // Either a path or an absolute URL, which names a host of its own beside the Host field.
    std::string target = "/ping";
    unsigned status;
};

// Lets a failing case be reported by its name.
void PrintTo(const HostCase& c, std::ostream* out) { *out << c.name; }

class HostField : public ::testing::TestWithParam<HostCase> {};

// The expected status also selects the body check: 200 needs the ping reply, 403 the JSON refusal,
// and 400 an empty body.
TEST_P(HostField, IsServedOnlyForAnAddressOrLocalhost) {
    const auto& c = GetParam();
    ServedFolder served;
    // `head_lines` brings its own line endings; the final CRLF is the empty line that ends the
    // head, also when there is no Host line at all.
    const auto response = request_once(served, "GET " + c.target + " HTTP/1.1\r\n" + c.head_lines + "\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    // This body check holds because every case that expects 200 asks for /ping. A served case with
    // another target would need its own expected body.
    if (c.status == 200) {
        EXPECT_EQ(response->body, ping_body);
    }
    if (c.status == 403) {
        EXPECT_EQ(response->body, host_refused_body);
        EXPECT_EQ(response->header("content-type"), "application/json");
    }
    if (c.status == 400) {
        EXPECT_EQ(response->body, "");
    }
}

// A host is served when it is a full IPv4 address, a bracketed IPv6 address or localhost, with an
// optional port. Close misses get 403: 10.0.2 lacks a number, 256 exceeds 255, port 65536 exceeds
// 65535, and 192.168.1.20.nip.io is a name that only begins like an address. An empty Host is a
// refused value (403), while a missing or repeated one is a malformed request (400), even when
// both copies agree. In an absolute target the URL's host decides, whatever the Host field says.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostField,
    ::testing::Values(HostCase{"ipv4", "host: 192.168.1.20\r\n", "/ping", 200},
                      HostCase{"ipv4_port", "host: 192.168.1.20:5100\r\n", "/ping", 200},
                      HostCase{"loopback", "host: 127.0.0.1:5100\r\n", "/ping", 200},
                      HostCase{"ipv6", "host: [fe80::1c2:3ff:fe4d:5e6f]:5100\r\n", "/ping", 200},
                      HostCase{"ipv6_loopback", "host: [::1]\r\n", "/ping", 200},
                      HostCase{"localhost", "host: localhost:5100\r\n", "/ping", 200},
                      HostCase{"localhost_upper", "host: LOCALHOST\r\n", "/ping", 200},
                      HostCase{"empty_port", "host: 10.0.0.2:\r\n", "/ping", 200},
                      HostCase{"rebound_name", "host: rebind.example:5100\r\n", "/ping", 403},
                      HostCase{"rebound_listing", "host: rebind.example:5100\r\n", "/data", 403},
                      HostCase{"address_as_name", "host: 192.168.1.20.nip.io\r\n", "/ping", 403},
                      HostCase{"localhost_suffix", "host: localhost.example\r\n", "/ping", 403},
                      HostCase{"three_numbers", "host: 10.0.2\r\n", "/ping", 403},
                      HostCase{"number_too_big", "host: 10.0.0.256\r\n", "/ping", 403},
                      HostCase{"port_too_big", "host: 10.0.0.2:65536\r\n", "/ping", 403},
                      HostCase{"port_not_a_number", "host: 10.0.0.2:http\r\n", "/ping", 403},
                      HostCase{"ipv6_unclosed", "host: [::1\r\n", "/ping", 403},
                      HostCase{"ipv6_unbracketed", "host: ::1\r\n", "/ping", 403},
                      HostCase{"empty", "host:\r\n", "/ping", 403},
                      HostCase{"absolute_target_names_another_host", "host: 127.0.0.1\r\n",
                               "http://rebind.example/data", 403},
                      HostCase{"absolute_target_names_an_address", "host: 127.0.0.1\r\n",
                               "http://10.0.0.2:5100/ping", 200},
                      HostCase{"missing", "", "/ping", 400},
                      HostCase{"twice", "host: 127.0.0.1\r\nhost: 127.0.0.1\r\n", "/ping", 400},
                      HostCase{"twice_differing", "host: 127.0.0.1\r\nhost: rebind.example\r\n", "/ping", 400}),
    [](const auto& param_info) { return param_info.param.name; });

// An absent origin and an empty one are different cases: the first is served, the second refused.
struct OriginCase {
    std::string name;
    std::optional<std::string> origin;  // absent for no Origin field
    bool served;
};

// Lets a failing case be reported by its name.
void PrintTo(const OriginCase& c, std::ostream* out) { *out << c.name; }

class OriginField : public ::testing::TestWithParam<OriginCase> {};

// Programs that send no Origin, or an app's own scheme, are served whatever
// Sec-Fetch-* says; every origin a page in a browser can have is refused on
// every route, /ping and the preflight included.
TEST_P(OriginField, RefusesEveryOriginAWebPageCanHave) {
    const auto& c = GetParam();
    ServedFolder served;
    // Every case sends these two fields, the served ones too, so the outcome can depend on nothing
    // but the origin.
    std::string headers = "sec-fetch-site: cross-site\r\nsec-fetch-mode: cors\r\n";
    // An empty string still sends the field, with no value; only an absent optional leaves it out.
    if (c.origin) headers += "origin: " + *c.origin + "\r\n";

    const auto get = testing::http_request(served.port(), "GET", "/ping", headers);
    ASSERT_TRUE(get);
    const auto listing = testing::http_request(served.port(), "GET", "/data", headers);
    ASSERT_TRUE(listing);
    // Asks as a browser does before a cross-origin POST, including the request to reach a private
    // network.
    const auto preflight = testing::http_request(
        served.port(), "OPTIONS", "/upload",
        headers + "access-control-request-method: POST\r\naccess-control-request-private-network: true\r\n");
    ASSERT_TRUE(preflight);
    // Permission to reach a private network is never given, not even to an origin that is served.
    for (const auto* response : {&*get, &*listing, &*preflight}) {
        EXPECT_FALSE(response->has_header("access-control-allow-private-network"));
    }
    // Served origins get the wildcard CORS headers; refused ones get the same 403 on all three
    // routes.
    if (c.served) {
        EXPECT_EQ(get->status, 200u);
        EXPECT_EQ(get->body, ping_body);
        EXPECT_EQ(get->header("access-control-allow-origin"), "*");
        EXPECT_EQ(get->header("vary"), vary_value);
        // No catalogue is made here, and a listing that fails is also answered with 200. The
        // status shows that the request got past the guard, not that rows were listed.
        EXPECT_EQ(listing->status, 200u);
        EXPECT_EQ(preflight->status, 200u);
        EXPECT_EQ(preflight->header("access-control-allow-methods"), "*");
        EXPECT_EQ(preflight->header("access-control-allow-headers"), "*");
    } else {
        for (const auto* response : {&*get, &*listing, &*preflight}) {
            EXPECT_EQ(response->status, 403u);
            EXPECT_EQ(response->body, origin_refused_body);
            // Without this header a browser has one grant less for the real request, so a refused
            // preflight must not carry it.
            EXPECT_FALSE(response->has_header("access-control-allow-methods"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OriginField,
    ::testing::Values(
        // Programs: the phone app and native clients send no Origin.
        OriginCase{"none", std::nullopt, true},
        // A native webview app's own scheme: no browser gives a page such an origin.
        OriginCase{"capacitor", "capacitor://localhost", true},
        OriginCase{"ionic", "ionic://localhost", true},
        OriginCase{"tauri", "tauri://localhost", true},
        OriginCase{"app_scheme", "app://bundle", true},
        // Pages served by this computer itself.
        OriginCase{"http_localhost", "http://localhost", true},
        OriginCase{"https_localhost_port", "https://localhost:8100", true},
        OriginCase{"loopback_v4", "http://127.0.0.1:3000", true},
        OriginCase{"loopback_v4_other", "http://127.8.9.10", true},
        OriginCase{"loopback_v6", "http://[::1]:8080", true},
        // Web sites.
        OriginCase{"web_site", "http://evil.example", false},
        OriginCase{"web_site_https", "https://ads.example:443", false},
        OriginCase{"web_site_upper", "HTTPS://EVIL.EXAMPLE", false},
        OriginCase{"lan_address", "http://192.168.1.20:8080", false},
        OriginCase{"lan_v6", "http://[fe80::1]", false},
        OriginCase{"localhost_prefix", "http://localhost.evil.example", false},
        OriginCase{"loopback_prefix", "http://127.0.0.1.evil.example", false},
        OriginCase{"userinfo", "http://localhost@evil.example", false},
        OriginCase{"websocket_site", "wss://evil.example", false},
        OriginCase{"ftp_site", "ftp://evil.example", false},
        // Opaque origins: a sandboxed frame, a data: URL, a file, a
        // cross-origin redirect all send "null".
        OriginCase{"null", "null", false},
        OriginCase{"null_upper", "NULL", false},
        OriginCase{"file", "file://", false},
        OriginCase{"file_path", "file:///home/me/page.html", false},
        OriginCase{"file_upper", "FILE://", false},
        OriginCase{"data", "data:text/html,x", false},
        OriginCase{"blob", "blob:https://evil.example/0b3f", false},
        OriginCase{"filesystem", "filesystem:https://evil.example/temporary/", false},
        OriginCase{"about", "about:blank", false},
        OriginCase{"javascript", "javascript:alert(1)", false},
        // Extensions' and the browser's own pages.
        OriginCase{"chrome_extension", "chrome-extension://abcdefghijklmnopabcdefghijklmnop", false},
        OriginCase{"firefox_extension", "moz-extension://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", false},
        OriginCase{"safari_extension", "safari-web-extension://0F1E2D3C", false},
        OriginCase{"chrome_page", "chrome://settings", false},
        OriginCase{"chrome_untrusted", "chrome-untrusted://new-tab-page", false},
        OriginCase{"devtools", "devtools://devtools", false},
        OriginCase{"isolated_app", "isolated-app://aerugqztij5biqquuk3mfwpsaibuegaqcitgfchwuosuofdjabzqaaic", false},
        // Not an origin at all: no browser sends it, so nothing vouches for it.
        OriginCase{"empty", "", false},
        OriginCase{"no_scheme", "evil.example", false},
        OriginCase{"bad_scheme", "1http://localhost", false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(Origin, TwoOriginFieldsAreRefused) {
    ServedFolder served;
    // The header argument is sent as raw lines, which is how one request comes to carry the field
    // twice.
    const auto response =
        testing::http_request(served.port(), "GET", "/ping", "origin: null\r\norigin: http://evil.example\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 403u);
}

// A web page's upload never reaches the upload pipeline, and its body is
// not read.
TEST(Origin, ARefusedUploadIsNeverBegun) {
    ServedFolder served;
    HttpClient client(served.port());
    // The Host is an address, so the origin is the only reason to refuse. The 5 body bytes are
    // sent along with the head and are already on their way when the refusal is made.
    ASSERT_TRUE(client.send(
        "POST /upload HTTP/1.1\r\nhost: 192.168.1.20:5100\r\norigin: https://evil.example\r\n"
        "content-type: multipart/form-data; boundary=b\r\ncontent-length: 5\r\n\r\nabcde"));
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 403u);
    // The body stays unread, so the connection cannot be kept: its bytes would be taken for the
    // start of the next request.
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_TRUE(client.wait_closed(std::chrono::seconds(10)));
    // Checked after the close, when nothing more can come of this connection. The record is shared
    // with the server's side, hence the lock.
    std::lock_guard lock(UploadRecord::get().mutex);
    EXPECT_EQ(UploadRecord::get().begun, 0);
}

// The caller passes the time in, so the one-second limit is tested to the millisecond without
// sleeping.
TEST(Refusals, AreLoggedAtMostOnceASecondWithTheCountLeftOut) {
    RefusalLog log;
    // The log takes a parsed head, so it is filled in by hand, each field together with the count
    // of times it occurred.
    RequestHead head;
    head.method = "GET";
    head.target = "/data";
    head.host = "192.168.1.20:5100";
    head.host_count = 1;
    head.origin = "http://evil.example";
    head.origin_count = 1;
    const auto start = RefusalLog::Clock::time_point{} + std::chrono::hours(1);

    // The first refusal is logged at once and starts the second; the next two, at 10 ms and 999
    // ms, give no text and are only counted.
    EXPECT_EQ(log.text_for(head, RefusalKind::origin, start), "已拒绝网页发来的请求: origin=http://evil.example, GET /data");
    EXPECT_EQ(log.text_for(head, RefusalKind::origin, start + std::chrono::milliseconds(10)), std::nullopt);
    EXPECT_EQ(log.text_for(head, RefusalKind::origin, start + std::chrono::milliseconds(999)), std::nullopt);
    head.host = "rebind.example:5100";
    // Exactly 1000 ms after the last line a new one is due, and it reports the 2 refusals left
    // out. Those were origin refusals and this is a host refusal, so both kinds share one limit
    // and one count. The kind also selects which field is named: the head still carries its
    // origin, but the text shows the host.
    EXPECT_EQ(log.text_for(head, RefusalKind::host, start + std::chrono::milliseconds(1000)),
              "已拒绝主机名不是本机地址的请求: host=rebind.example:5100, GET /data（自上一条以来另有 2 次拒绝未记录）");
    // The count was reset by the line before and nothing was left out since, so the text has no
    // suffix.
    EXPECT_EQ(log.text_for(head, RefusalKind::host, start + std::chrono::milliseconds(2000)),
              "已拒绝主机名不是本机地址的请求: host=rebind.example:5100, GET /data");
}

// The same text as in the test above, this time from a real request, which shows that the guard
// passes its refusals on to the log and at which level.
TEST(Refusals, ReachTheLogAsAWarningNamingTheOrigin) {
    LogCapture log;
    ServedFolder served;
    const auto response = testing::http_request(served.port(), "GET", "/data", "origin: http://evil.example\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 403u);
    EXPECT_TRUE(log.has("WARN", "vantrel_lib::server", "已拒绝网页发来的请求: origin=http://evil.example, GET /data"));
}

// A POST whose body length is unclear or given in a form that is not accepted, and the status of
// its refusal.
struct FramingCase {
    std::string name;
    // Content-Length lines stand here as well, before or after the Transfer-Encoding, where a case
    // is about the two together or about two lengths.
    std::string framing_lines;  // Transfer-Encoding lines, each ending in CRLF
    // Goes into the request line and also decides whether the reply must say that it closes.
    std::string version = "HTTP/1.1";
    unsigned status;
};

// Lets a failing case be reported by its name.
void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

class Smuggling : public ::testing::TestWithParam<FramingCase> {};

// The body of a request whose framing this server does not read is never
// read as the next request: one refusal, then the connection closes without
// a second reply.
TEST_P(Smuggling, GetsOneRefusalAndNoSecondReply) {
    const auto& c = GetParam();
    ServedFolder served;
    // A complete request that would pass the guard by itself, since it names an address and has no
    // origin. If the server took it for the next request, a second reply would show it.
    const std::string smuggled = "GET /data HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
    HttpClient client(served.port());
    // The second request follows the empty line directly, in the place of the body, and goes out
    // in the same send, so it can already be in the server's buffer when the refusal is written.
    ASSERT_TRUE(client.send("POST /upload " + c.version + "\r\nhost: 127.0.0.1\r\n" + c.framing_lines +
                            "content-type: multipart/form-data; boundary=b\r\n\r\n" + smuggled));
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    // HTTP/1.0 closes by default, without saying so.
    if (c.version == "HTTP/1.1") {
        EXPECT_EQ(response->header("connection"), "close");
    }
    // With the connection closed there is nothing to read, so no value is the expected result
    // here.
    EXPECT_FALSE(client.read_response()) << "a second reply was sent";
    std::lock_guard lock(UploadRecord::get().mutex);
    // The POST must not have reached the upload either, however its framing was read.
    EXPECT_EQ(UploadRecord::get().begun, 0);
}

// Chunked as the last coding of one field marks where the body ends, so "gzip, chunked" is
// understood but not supported: 501. Where the end cannot be told, or the fields contradict each
// other, the answer is 400: chunked missing or not last, codings spread over two fields, chunked
// in HTTP/1.0, a length beside a transfer coding in either order, or two lengths.
INSTANTIATE_TEST_SUITE_P(
    Cases, Smuggling,
    ::testing::Values(FramingCase{"gzip", "transfer-encoding: gzip\r\n", "HTTP/1.1", 400},
                      FramingCase{"identity", "transfer-encoding: identity\r\n", "HTTP/1.1", 400},
                      FramingCase{"chunked_then_identity", "transfer-encoding: chunked, identity\r\n", "HTTP/1.1", 400},
                      FramingCase{"gzip_then_chunked", "transfer-encoding: gzip, chunked\r\n", "HTTP/1.1", 501},
                      FramingCase{"two_fields", "transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n",
                                  "HTTP/1.1", 400},
                      FramingCase{"chunked_in_http_1_0", "transfer-encoding: chunked\r\n", "HTTP/1.0", 400},
                      FramingCase{"length_and_gzip", "content-length: 0\r\ntransfer-encoding: gzip\r\n", "HTTP/1.1",
                                  400},
                      FramingCase{"gzip_and_length", "transfer-encoding: gzip\r\ncontent-length: 0\r\n", "HTTP/1.1",
                                  400},
                      FramingCase{"two_lengths", "content-length: 0\r\ncontent-length: 38\r\n", "HTTP/1.1", 400}),
    [](const auto& param_info) { return param_info.param.name; });

// Exactly "chunked", in any letter case, is read as before.
TEST(Framing, ChunkedBodiesStillReachTheUpload) {
    // The counterpart to the refusals above: the framing rules must not turn away an ordinary
    // chunked upload.
    ServedFolder served;
    HttpClient client(served.port());
    // The body is one chunk of 3 bytes, "abc", followed by the zero-size chunk that ends it. The
    // capital C checks that letter case is ignored.
    ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: Chunked\r\n"
                            "content-type: multipart/form-data; boundary=b\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 201u);
    // The 3 is the size of the decoded content: the chunk sizes and line ends do not reach the
    // upload, and "complete" needs the final chunk to have been seen.
    EXPECT_EQ(response->body, "3 complete");
}

}  // namespace
}  // namespace vantrel::http_api::test

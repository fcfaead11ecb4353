// A tiny HTTP/1.1 client over a real loopback socket, for tests: sends raw
// request bytes (a body may go in several pieces, with pauses between) and
// reads replies, decoding chunked bodies. Blocking; one thread per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::testing {

struct HttpResponse {
    unsigned status = 0;
    // Header names lower-cased, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;  // the body came in chunked transfer coding

    // The first value of a header (name in lower case).
    std::optional<std::string> header(std::string_view name) const;
    bool has_header(std::string_view name) const { return header(name).has_value(); }
};

class HttpClient {
public:
    // Connects to 127.0.0.1:port; connected() tells whether it worked.
    explicit HttpClient(std::uint16_t port);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // How long a read may wait for the server (20 s unless set).
    void set_read_timeout(std::chrono::milliseconds timeout);

    // Sends all of `bytes`; false when the connection refuses them.
    bool send(std::string_view bytes);
    // Reads one reply (interim 1xx replies are skipped unless `keep_interim`).
    // Pass `head_request` for a reply to HEAD, which has no body. Absent when
    // the connection ends or the wait times out before the reply is complete.
    std::optional<HttpResponse> read_response(bool head_request = false, bool keep_interim = false);
    // True when the server ends the connection within `wait` (end of stream
    // or reset); bytes that arrive meanwhile are dropped.
    bool wait_closed(std::chrono::milliseconds wait);
    // Ends the sending direction (the server sees end of stream).
    void shutdown_send();
    // Every byte the server sends until it ends the connection, unparsed;
    // absent when the read wait times out first.
    std::optional<std::string> read_to_end();

private:
    bool fill();  // reads more bytes into buffer_; false at end or error
    std::optional<std::string> read_line();
    bool read_exact(std::size_t count, std::string& into);

    int fd_ = -1;
    std::string buffer_;
};

// The bytes of a request: request line, "host", the extra header lines (each
// ending in "\r\n"), "content-length" when `body` is given, and the body.
std::string make_request(std::string_view method, std::string_view target, std::string_view extra_headers = {},
                         std::optional<std::string_view> body = std::nullopt);

// One request on a fresh connection.
std::optional<HttpResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                         std::string_view extra_headers = {},
                                         std::optional<std::string_view> body = std::nullopt);

}  // namespace vantrel::testing

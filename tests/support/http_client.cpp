/*
 * Runs an HTTP/1.1 exchange over one blocking loopback socket and turns the reply's bytes into an
 * HttpResponse. The parsing readers take their input from buffer_, which fill() extends by one
 * recv at a time; bytes received beyond what a reader needs stay there for the next one, so
 * several replies on one connection can be read in turn. read_to_end() also starts from buffer_,
 * while wait_closed() reads the socket directly and leaves buffer_ alone. Nothing throws on a
 * network failure: callers see false or an absent value.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <utility>

namespace vantrel::testing {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can have.
std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// The result is a view into the caller's text, so it must be copied before that text goes away.
// Blank input gives an empty view.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

// The comparison is exact. It finds names whatever case the server used because read_response()
// lower-cases them as it stores them.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// A failed socket or connect leaves fd_ at -1, which is what connected() tests and what keeps the
// destructor from closing anything.
HttpClient::HttpClient(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return;
    }
    // fd_ has to be set before the timeout, because set_read_timeout() applies the option to fd_.
    fd_ = fd;
    set_read_timeout(std::chrono::seconds(20));
}

HttpClient::~HttpClient() {
    if (fd_ >= 0) ::close(fd_);
}

void HttpClient::set_read_timeout(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // The remainder under a second goes into microseconds: 1500 ms becomes tv_sec 1 and tv_usec
    // 500000. A timeout of 0 makes reads wait without limit.
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The kernel may accept only part of the bytes, so the loop drops what was sent and goes on with
// the rest. MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
// SIGPIPE would end the test process.
bool HttpClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void HttpClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

// Makes one successful recv, of whatever size arrives. End of stream, a timeout and a socket error
// all give false, so a caller that must tell them apart cannot use this method.
bool HttpClient::fill() {
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

// Searches the whole buffer again after each fill(), so a "\r\n" split between two receives is
// still found. With "A: 1\r\nB" buffered it returns "A: 1" and leaves "B". An unfinished line
// stays in buffer_ on failure.
std::optional<std::string> HttpClient::read_line() {
    for (;;) {
        const auto end = buffer_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return line;
        }
        if (!fill()) return std::nullopt;
    }
}

// Appends to `into` without clearing it, which lets read_response() gather chunk after chunk in
// one body. On failure `into` is unchanged and the bytes received so far stay in buffer_.
bool HttpClient::read_exact(std::size_t count, std::string& into) {
    while (buffer_.size() < count) {
        if (!fill()) return false;
    }
    into.append(buffer_, 0, count);
    buffer_.erase(0, count);
    return true;
}

// Each pass of the outer loop reads one status line with its headers, then picks how the body
// ends: no body, chunked, a given length, or the end of the connection. The order of these tests
// matters, since an earlier one overrides headers that a later one would use.
std::optional<HttpResponse> HttpClient::read_response(bool head_request, bool keep_interim) {
    for (;;) {
        HttpResponse response;
        auto status_line = read_line();
        if (!status_line) return std::nullopt;
        // "HTTP/1.1 200 OK"
        const auto space = status_line->find(' ');
        if (space == std::string::npos) return std::nullopt;
        // Parsing starts after the first space and stops at the first non-digit: in "HTTP/1.1 200
        // OK" the space is at index 8, so it reads 200 from index 9.
        std::from_chars(status_line->data() + space + 1, status_line->data() + status_line->size(), response.status);

        for (;;) {
            auto line = read_line();
            if (!line) return std::nullopt;
            if (line->empty()) break;
            const auto colon = line->find(':');
            if (colon == std::string::npos) return std::nullopt;
            response.headers.emplace_back(lower(std::string_view(*line).substr(0, colon)),
                                          std::string(trim(std::string_view(*line).substr(colon + 1))));
        }
        // An interim reply ends at its empty line. Going round again builds a new HttpResponse, so
        // its headers do not mix with those of the final reply.
        if (response.status >= 100 && response.status < 200) {
            if (keep_interim) return response;
            continue;
        }
        // These replies may carry a content-length yet send no body; waiting for one would block
        // until the timeout or take bytes of the next reply.
        if (head_request || response.status == 204 || response.status == 304) return response;

        const auto encoding = response.header("transfer-encoding");
        // Chunked coding is tested before content-length, so it wins when a reply has both.
        if (encoding && lower(*encoding) == "chunked") {
            response.chunked = true;
            for (;;) {
                auto size_line = read_line();
                if (!size_line) return std::nullopt;
                std::size_t size = 0;
                // The size is hexadecimal and parsing stops at the first other character, so
                // "1a;x=y" gives 26. A line with no leading hex digit ends the read as malformed.
                const auto parsed = std::from_chars(size_line->data(), size_line->data() + size_line->size(), size, 16);
                if (parsed.ec != std::errc()) return std::nullopt;
                if (size == 0) break;
                std::string crlf;
                // The line break after the data is not counted in the chunk size, so it is read
                // separately; anything else there means the framing is broken.
                if (!read_exact(size, response.body) || !read_exact(2, crlf) || crlf != "\r\n") return std::nullopt;
            }
            // Trailers up to the empty line.
            for (;;) {
                auto line = read_line();
                if (!line) return std::nullopt;
                if (line->empty()) break;
            }
            return response;
        }
        if (const auto length = response.header("content-length")) {
            std::size_t size = 0;
            std::from_chars(length->data(), length->data() + length->size(), size);
            if (!read_exact(size, response.body)) return std::nullopt;
            return response;
        }
        // No length: the body runs to the end of the connection.
        while (fill()) {
        }
        // buffer_ may already hold the start of the body, received together with the headers, so
        // the rest is collected behind it and the whole is moved out. A moved-from string has
        // unspecified content, hence the clear().
        response.body = std::move(buffer_);
        buffer_.clear();
        return response;
    }
}

// Calls recv itself because fill() does not separate end of stream from an error. Here 0 ends the
// loop with a result and a negative value gives none. Bytes left in buffer_ by earlier reads come
// first in the result.
std::optional<std::string> HttpClient::read_to_end() {
    for (;;) {
        char chunk[65536];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return std::exchange(buffer_, {});
}

// The deadline is fixed once, so data that keeps trickling in cannot extend the wait. Each pass
// polls only for the time left, also after an interrupted call. A wait of zero returns false
// without polling.
bool HttpClient::wait_closed(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char chunk[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd descriptor{fd_, POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        // poll() also wakes for a hang-up or socket error, so recv then reports 0 for an orderly
        // end or a negative value for a reset, and both count as closed.
        if (got <= 0) return true;
    }
}

// An empty body differs from an absent one: it still sends "content-length: 0". The extra headers
// go in unchanged, so a missing "\r\n" at their end would join them to the next line.
std::string make_request(std::string_view method, std::string_view target, std::string_view extra_headers,
                         std::optional<std::string_view> body) {
    std::string request;
    request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nhost: 127.0.0.1\r\n");
    request.append(extra_headers);
    if (body) request.append("content-length: ").append(std::to_string(body->size())).append("\r\n");
    request.append("\r\n");
    if (body) request.append(*body);
    return request;
}

// The client is local, so the connection closes on return. The method is compared exactly, so only
// upper-case "HEAD" is read as having no body.
std::optional<HttpResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                         std::string_view extra_headers, std::optional<std::string_view> body) {
    HttpClient client(port);
    if (!client.connected() || !client.send(make_request(method, target, extra_headers, body))) return std::nullopt;
    return client.read_response(method == "HEAD");
}

}  // namespace vantrel::testing

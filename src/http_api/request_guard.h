// Who may reach the API, judged from a request's head before any handler
// runs: the host the request names (an IP literal or localhost, never a name
// that a web page could have pointed at this computer), the page it comes
// from (any Origin a browser gives a page), and a body framing that this server reads the
// same way as every other party on the path. A refusal is a reply to send
// before the connection closes. Pure functions and a log limiter; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http_api/reply.h"

namespace vantrel::http_api {

// The parts of a request head that decide whether it is served. Views into
// the parsed head; `*_count` is the number of fields of that name, the view
// holds the first one's value.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::size_t host_count = 0;
    std::string_view host;
    std::size_t origin_count = 0;
    std::string_view origin;
    std::size_t transfer_encoding_count = 0;
    std::string_view transfer_encoding;
    // The values of every Accept-Encoding field, joined with ",".
    std::string_view accept_encoding;
};

// True for an IPv4 literal, an IPv6 literal in brackets or "localhost" (any
// letter case), each with an optional port: the hosts a phone or a local
// program names. Any other name may have been pointed at this computer by a
// web site (DNS rebinding).
bool is_allowed_host(std::string_view host);

// True for an Origin value that a page in a browser can have, whoever wrote
// the page: a web site's (http, https, ws, wss or ftp with a host other than
// "localhost" or a loopback address), "null" (a sandboxed frame, a data: URL,
// a file, a cross-origin redirect), any other opaque or local document's
// scheme (file:, data:, blob:, filesystem:, about:, javascript:), an
// extension's or the browser's own pages (chrome-extension:, moz-extension:,
// chrome:, devtools:, ...), and any text that is not an origin at all. False
// for a local page (loopback http) and for a native webview app's own scheme
// ("capacitor://localhost"): browsers give no page an origin of such a scheme.
bool is_web_page_origin(std::string_view origin);

// The authority of an absolute-form target ("host:port" of
// "http://host:port/path"); absent for the usual origin-form "/path".
std::optional<std::string_view> target_authority(std::string_view target);

// Why a request is refused before any handler runs.
enum class RefusalKind {
    framing,      // its body could be read two ways: 400 or 501
    host_fields,  // no Host field, or more than one: 400
    host,         // a host name that is not this computer's address: 403
    origin,       // sent by a page in a browser: 403
};

struct Refusal {
    RefusalKind kind;
    FixedReply reply;
};

// The refusal of a request with a Transfer-Encoding other than exactly
// "chunked" (501 for a coding the server does not read, 400 when chunked is
// not the last coding or the request is HTTP/1.0), or without exactly one
// Host field (400); absent when its framing is sound.
std::optional<Refusal> framing_refusal(const RequestHead& head);

// The refusal of a request that names a host other than an address (403) or
// comes from a page in a browser (403), on every route, the preflight
// included; absent when it may be served.
std::optional<Refusal> access_refusal(const RequestHead& head);

// The 403 reply: {"code":1008,"error":...} in the reply envelope.
FixedReply forbidden_reply(std::string_view error);

inline constexpr std::chrono::milliseconds refusal_log_interval{1000};

// Logs refusals as WARN lines, at most one a second; a line carries the count
// of the refusals left out since the one before. Thread-safe.
class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;

    // The line's text for a refusal at `now`, or absent when it is left out.
    std::optional<std::string> text_for(const RequestHead& head, RefusalKind kind, Clock::time_point now);
    // Decides with the current time and logs the line when there is one.
    void note(const RequestHead& head, RefusalKind kind);

private:
    std::mutex mutex_;  // guards the two members below: requests are refused on several threads
    std::optional<Clock::time_point> last_logged_;
    std::uint64_t left_out_ = 0;
};

}  // namespace vantrel::http_api

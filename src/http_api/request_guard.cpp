#include "http_api/request_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "common/unicode.h"
#include "http_api/replies.h"
#include "logging/log.h"

namespace vantrel::http_api {

namespace {

// The longest host or origin text a log line repeats.
constexpr std::size_t logged_text_limit = 200;

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty (RFC 3986 allows "host:"), or a number up to 65535.
bool is_port(std::string_view port) {
    if (port.empty()) return true;
    if (port.size() > 5 || !all_digits(port)) return false;
    unsigned number = 0;
    std::from_chars(port.data(), port.data() + port.size(), number);
    return number <= 65535;
}

// Four dotted decimal numbers of at most 255, as an address is written.
std::optional<in_addr> ipv4_literal(std::string_view text) {
    int dots = 0;
    std::size_t run = 0;
    for (const char c : text) {
        if (c == '.') {
            if (run == 0) return std::nullopt;
            ++dots;
            run = 0;
        } else if (c >= '0' && c <= '9' && run < 3) {
            ++run;
        } else {
            return std::nullopt;
        }
    }
    if (dots != 3 || run == 0) return std::nullopt;
    in_addr address{};
    if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
    return address;
}

// The address inside "[...]"; zone identifiers are not accepted.
std::optional<in6_addr> ipv6_literal(std::string_view bracketed) {
    if (bracketed.size() < 3 || bracketed.front() != '[' || bracketed.back() != ']') return std::nullopt;
    in6_addr address{};
    const std::string inner(bracketed.substr(1, bracketed.size() - 2));
    if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
    return address;
}

struct HostAndPort {
    std::string_view host;
    std::string_view port;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; absent when the port
// is not a number.
std::optional<HostAndPort> split_authority(std::string_view authority) {
    HostAndPort parts{authority, {}};
    std::size_t colon = std::string_view::npos;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            colon = close + 1;
        }
    } else {
        colon = authority.find(':');
    }
    if (colon != std::string_view::npos) {
        parts.host = authority.substr(0, colon);
        parts.port = authority.substr(colon + 1);
        if (!is_port(parts.port)) return std::nullopt;
    }
    return parts;
}

bool is_loopback_host(std::string_view host) {
    if (ascii_iequals(host, "localhost")) return true;
    if (const auto v4 = ipv4_literal(host)) return (ntohl(v4->s_addr) >> 24) == 127;
    if (const auto v6 = ipv6_literal(host)) {
        if (IN6_IS_ADDR_LOOPBACK(&*v6)) return true;
        // ::ffff:127.x.x.x, the IPv4 loopback seen through IPv6.
        return IN6_IS_ADDR_V4MAPPED(&*v6) && v6->s6_addr[12] == 127;
    }
    return false;
}

// Schemes whose origins carry the host of a site on the network.
constexpr std::array<std::string_view, 5> network_schemes{"http", "https", "ws", "wss", "ftp"};

// Schemes of documents that a browser opens for any page (file, data, blob,
// filesystem, about, javascript, view-source: opaque or inherited origins,
// which browsers send as "null" but no program needs), and of the pages of
// a browser's extensions, its installed web apps and the browser itself.
constexpr std::array<std::string_view, 23> browser_page_schemes{
    "file", "data", "blob", "filesystem", "about", "javascript", "view-source",
    "chrome-extension", "moz-extension", "safari-web-extension", "ms-browser-extension", "extension",
    "chrome", "chrome-untrusted", "chrome-search", "devtools", "isolated-app", "resource", "moz-safe-about",
    "edge", "brave", "opera", "vivaldi",
};

bool is_listed(const auto& list, std::string_view lowered) {
    return std::find(list.begin(), list.end(), lowered) != list.end();
}

// The scheme of an origin (RFC 3986: a letter, then letters, digits, "+",
// "-" or "."), up to its ":"; absent when the text does not begin with one.
std::optional<std::string_view> origin_scheme(std::string_view origin) {
    const std::size_t colon = origin.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = origin.substr(0, colon);
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_letter(scheme.front())) return std::nullopt;
    const bool well_formed = std::all_of(scheme.begin(), scheme.end(), [&](char c) {
        return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
    if (!well_formed) return std::nullopt;
    return scheme;
}

std::string loggable(std::string_view text) {
    std::string shown = to_valid_utf8(text.substr(0, logged_text_limit));
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return shown;
}

Refusal bad_request(RefusalKind kind) { return Refusal{kind, FixedReply{400, "", "", {}}}; }

}  // namespace

bool is_allowed_host(std::string_view host) {
    const auto parts = split_authority(host);
    if (!parts || parts->host.empty()) return false;
    return ascii_iequals(parts->host, "localhost") || ipv4_literal(parts->host) || ipv6_literal(parts->host);
}

bool is_web_page_origin(std::string_view origin) {
    const auto scheme = origin_scheme(origin);
    if (!scheme) return true;  // "null", the opaque origin, and anything that is no origin
    const std::string lowered = ascii_lowercase(*scheme);
    if (is_listed(network_schemes, lowered)) {
        // A browser's origin is scheme "://" host and port only; anything
        // else in such an origin is not one that a local page would send.
        if (!origin.substr(scheme->size()).starts_with("://")) return true;
        const auto parts = split_authority(origin.substr(scheme->size() + 3));
        if (!parts || parts->host.find_first_of("/?#@") != std::string_view::npos) return true;
        return !is_loopback_host(parts->host);
    }
    return is_listed(browser_page_schemes, lowered);
}

std::optional<std::string_view> target_authority(std::string_view target) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (target.size() < scheme.size() || !ascii_iequals(target.substr(0, scheme.size()), scheme)) continue;
        target.remove_prefix(scheme.size());
        return target.substr(0, target.find_first_of("/?#"));
    }
    return std::nullopt;
}

std::optional<Refusal> framing_refusal(const RequestHead& head) {
    if (head.transfer_encoding_count > 0) {
        // HTTP/1.0 has no transfer codings: such a body cannot be framed.
        if (head.version < 11 || head.transfer_encoding_count > 1) return bad_request(RefusalKind::framing);
        const std::string_view codings = head.transfer_encoding;
        if (!ascii_iequals(codings, "chunked")) {
            // Without chunked last the body's end is unknown (RFC 9112 6.3);
            // chunked after another coding is a coding this server does not read.
            const std::size_t comma = codings.rfind(',');
            std::string_view last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
            while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
            if (!ascii_iequals(last, "chunked")) return bad_request(RefusalKind::framing);
            return Refusal{RefusalKind::framing, FixedReply{501, "", "", {}}};
        }
    }
    // HTTP/1.1 requires exactly one Host (RFC 9112 3.2); two could be read
    // differently by the checks here and by a proxy on the way.
    if (head.host_count != 1) return bad_request(RefusalKind::host_fields);
    return std::nullopt;
}

std::optional<Refusal> access_refusal(const RequestHead& head) {
    const auto authority = target_authority(head.target);
    if (!is_allowed_host(head.host) || (authority && !is_allowed_host(*authority))) {
        return Refusal{RefusalKind::host, forbidden_reply("Host not allowed")};
    }
    if (head.origin_count > 1 || (head.origin_count == 1 && is_web_page_origin(head.origin))) {
        return Refusal{RefusalKind::origin, forbidden_reply("Origin not allowed")};
    }
    return std::nullopt;
}

FixedReply forbidden_reply(std::string_view error) {
    return json_reply(403, {{"code", 1008}, {"error", std::string(error)}});
}

std::optional<std::string> RefusalLog::text_for(const RequestHead& head, RefusalKind kind, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (last_logged_ && now - *last_logged_ < refusal_log_interval) {
        ++left_out_;
        return std::nullopt;
    }
    std::string text;
    switch (kind) {
        case RefusalKind::origin: text = "已拒绝网页发来的请求: origin=" + loggable(head.origin); break;
        case RefusalKind::host: {
            const auto authority = target_authority(head.target);
            text = "已拒绝主机名不是本机地址的请求: host=" +
                   loggable(authority && !is_allowed_host(*authority) ? *authority : head.host);
            break;
        }
        case RefusalKind::host_fields:
            text = "已拒绝 Host 字段数不为一的请求: " + std::to_string(head.host_count) + " 个";
            break;
        case RefusalKind::framing:
            text = "已拒绝无法确定正文边界的请求: transfer-encoding=" + loggable(head.transfer_encoding);
            break;
    }
    text += ", " + loggable(head.method) + " " + loggable(head.target);
    if (left_out_ > 0) text += "（自上一条以来另有 " + std::to_string(left_out_) + " 次拒绝未记录）";
    last_logged_ = now;
    left_out_ = 0;
    return text;
}

void RefusalLog::note(const RequestHead& head, RefusalKind kind) {
    if (auto text = text_for(head, kind, Clock::now())) logging::warn(logging::Target::server, "{}", *text);
}

}  // namespace vantrel::http_api

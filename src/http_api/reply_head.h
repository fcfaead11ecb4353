// The bytes of a reply's head as the server writes them: the status line,
// the fields in the order they are added, Content-Length where the status
// allows a body, the connection's ending in the form the request's HTTP
// version needs, and the empty line. A head is built into a string that the
// caller keeps between replies, so that writing one allocates nothing; the
// heads of a reply made once are built once. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http_api/reply.h"

namespace vantrel::http_api {

class HeadWriter {
public:
    // Starts `into` afresh with the status line of `status` (the reason
    // phrase of RFC 9110, as Beast names it) in HTTP/<version / 10>.<version % 10>.
    HeadWriter(std::string& into, unsigned status, unsigned version);

    HeadWriter& field(std::string_view name, std::string_view value);
    // Content-Length (left out for 1xx, 204 and 304, which have no body),
    // "Connection: close" to an HTTP/1.1 request or "Connection: keep-alive"
    // to an HTTP/1.0 one where that is not the version's default, and the
    // empty line.
    void finish(std::optional<std::uint64_t> content_length, bool keep_alive);

private:
    std::string& into_;
    unsigned status_;
    unsigned version_;
};

// A fixed reply's head: its content type, its own headers, the CORS headers,
// and its body's length.
void write_fixed_head(std::string& into, const FixedReply& reply, unsigned version, bool keep_alive);

// The heads of a reply made once, for HTTP/1.0 and HTTP/1.1 with either
// ending; the reply's other versions are built per request.
class PreparedHeads {
public:
    explicit PreparedHeads(const FixedReply& reply);
    // Absent for a version other than 1.0 and 1.1.
    const std::string* find(unsigned version, bool keep_alive) const;

private:
    std::array<std::string, 4> heads_;  // 1.0 closing, 1.0 kept, 1.1 closing, 1.1 kept
};

}  // namespace vantrel::http_api

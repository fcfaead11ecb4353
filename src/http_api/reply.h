// What a route handler answers: a reply whose body is known in advance, or a
// stored file, which the server sends whole or in part as the request asks.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http_api/file_reader.h"
#include "http_api/transfers_in_flight.h"

namespace vantrel::http_api {

class PreparedHeads;

// Reply bytes that several replies send at once (one listing to many
// readers); immutable, and kept alive by every reply that holds them.
class SharedBody {
public:
    virtual ~SharedBody() = default;
    virtual std::string_view bytes() const = 0;
    // Lets go of the memory that the bytes sent so far hold, where the bytes
    // can be read back later (a mapped file); bytes() stays valid.
    virtual void release_resident() const {}
};

// A reply whose body is known in advance; the server adds content-length,
// the CORS headers and vary.
struct FixedReply {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body sent instead of `body`.
    std::shared_ptr<const SharedBody> shared_body = nullptr;
    // When set, the reply's heads, built once for a reply made once
    // (reply_head.h); they must match the fields above.
    std::shared_ptr<const PreparedHeads> prepared_heads = nullptr;

    static FixedReply json(unsigned status, std::string body);
    static FixedReply text(unsigned status, std::string body);

    std::string_view body_bytes() const { return shared_body ? shared_body->bytes() : std::string_view(body); }
};

// A stored file. The server answers it with 200, 206, 304 or 416 after the
// request's Range and conditional headers (plan_file_reply), adds
// content-length, accept-ranges, etag and last-modified, and sends the body
// from the descriptor.
struct FileReply {
    // Sent with a 200 or 206 (content-type, content-disposition).
    std::vector<std::pair<std::string, std::string>> headers;
    FileReader file;
    // Called once, when the reply carries a body (also to HEAD), with the
    // bytes of that body: counts them and lists the transfer while it is
    // sent. May be empty.
    std::function<TransferTicket(std::uint64_t body_bytes)> begin_transfer;
};

using Reply = std::variant<FixedReply, FileReply>;

}  // namespace vantrel::http_api

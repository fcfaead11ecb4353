// What a route handler answers: a reply whose body is known in advance, or a
// file sent in pieces with chunked transfer coding. Plain values; any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http_api/file_reader.h"
#include "http_api/transfers_in_flight.h"

namespace vantrel::http_api {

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

    static FixedReply json(unsigned status, std::string body);
    static FixedReply text(unsigned status, std::string body);

    std::string_view body_bytes() const { return shared_body ? shared_body->bytes() : std::string_view(body); }
};

// A file streamed from its start to its end, without content-length.
struct StreamReply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    FileReader file;
    TransferTicket progress;  // counts the bytes sent, for the window
};

using Reply = std::variant<FixedReply, StreamReply>;

}  // namespace vantrel::http_api

// The seam between the HTTP server and a handler that reads its request body
// as a stream (the upload). The server feeds the body piece by piece as it
// arrives, never holding it whole, then asks for the reply.
//
// Threads: on_data and on_end are called on the connection's thread, one at a
// time, and must not block for long; finish() is called once, after on_end, on
// a thread that may block (catalogue work, renames, syncs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http_api/reply.h"


namespace vantrel::http_api {

class BodyConsumer {
public:
    virtual ~BodyConsumer() = default;
    // The next bytes of the body, in order.
    virtual void on_data(std::string_view piece) = 0;
    // The body ended: completely (no error), or broken off with the error's
    // text (connection closed, idle timeout, the body size cap passed).
    virtual void on_end(std::optional<std::string> error) = 0;
    // The reply; may block.
    virtual FixedReply finish() = 0;
};

// What a streamed route learns from the request head.
struct BodyRequest {
    std::string_view content_type;
    std::optional<std::uint64_t> content_length = std::nullopt;  // absent for a chunked body
    // Who sent it, for display only: the peer's IP address as text ("" when
    // the stream has no socket), and the User-Agent field exactly as sent,
    // unchecked and unbounded.
    std::string_view peer_address = {};
    std::string_view user_agent = {};
};

// Called when a request's head has arrived: returns the consumer of its body,
// or an immediate reply (the body is then not read and the connection closes).
using BodyConsumerFactory =
    std::function<std::variant<std::unique_ptr<BodyConsumer>, FixedReply>(const BodyRequest& request)>;

}  // namespace vantrel::http_api

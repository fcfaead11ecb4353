// The route table of the API and the layers around it (body-size cap, CORS):
// for each request head it says what to answer or which work to run. The
// server carries that out and knows nothing of the routes themselves.
// Built once per start; const methods may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http_api/app_state.h"
#include "http_api/body_consumer.h"
#include "http_api/reply.h"

namespace vantrel::http_api {

class Listings;

inline constexpr std::uint64_t default_body_limit = 10ULL * 1024 * 1024 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

class Router {
public:
    // A handler's work. It may block (catalogue, files), so the server runs
    // it off its network threads.
    using Job = std::function<Reply()>;
    // A route that reads its request body as a stream.
    struct BodyRoute {
        const BodyConsumerFactory* factory;  // the router's, which outlives its requests
    };
    // An answer known at once (CORS, 404, 405, 400, the constant routes), a
    // job, or a streamed body.
    using Dispatch = std::variant<FixedReply, Job, BodyRoute>;

    Router(AppState state, BodyConsumerFactory upload);

    // `method` as sent ("GET", "HEAD", ...); `target` the request target;
    // `accept_encoding` the values of the Accept-Encoding fields, joined.
    // HEAD is routed like GET; the caller drops the body.
    Dispatch route(std::string_view method, std::string_view target, std::string_view accept_encoding = {}) const;

    // The CORS headers that every reply carries, the preflight reply included.
    static const Headers& cors_headers();

    // The cap on the bytes of one request body; passing it breaks the body.
    std::uint64_t body_limit() const { return body_limit_; }
    void set_body_limit(std::uint64_t limit) { body_limit_ = limit; }

private:
    AppState state_;
    BodyConsumerFactory upload_;
    // Shared by the listing jobs of this router, so that concurrent listings
    // of one catalogue state share their body.
    std::shared_ptr<Listings> listings_;
    std::uint64_t body_limit_ = default_body_limit;
};

// The API's routes bound to `state`; `upload` reads the body of POST /upload
// (the service hands in the upload pipeline; tests put a fake in its place).
Router build_router(const AppState& state, BodyConsumerFactory upload);

// The path part of a request target ("/a/b" of "/a/b?x" or of
// "http://host/a/b?x").
std::string_view target_path(std::string_view target);

// Percent-decodes one path segment; absent when the result is not UTF-8.
std::optional<std::string> decode_segment(std::string_view segment);

}  // namespace vantrel::http_api

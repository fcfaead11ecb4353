/*
 * Turns a request head into a decision: a reply known at once, a job to run elsewhere, or the
 * factory that reads an upload's body. route() first puts the head through the guard, then answers
 * OPTIONS, then compares the raw path with the fixed routes and the download prefixes, and falls
 * through to 404. Jobs own copies of what they use, while the listing cache and the refusal log
 * are shared through pointers.
 */
#include "http_api/router.h"

#include <array>

#include "common/unicode.h"
#include "http_api/basic_routes.h"
#include "http_api/downloads.h"
#include "http_api/accept_encoding.h"
#include "http_api/listing.h"

namespace vantrel::http_api {

namespace {

enum class Methods { get, post };

FixedReply empty_reply(unsigned status) { return FixedReply{status, "", "", {}}; }

// A 405 names the permitted methods in its Allow header; Methods::get stands for HEAD too,
// matching is_get().
FixedReply method_not_allowed(Methods allowed) {
    auto reply = empty_reply(405);
    reply.headers.emplace_back("allow", allowed == Methods::get ? "GET,HEAD" : "POST");
    return reply;
}

// The CORS layer answers every OPTIONS request itself, known path or not.
FixedReply preflight_reply() {
    // No allow-origin header is set here, because cors_headers() holds it for all replies.
    auto reply = empty_reply(200);
    reply.headers = {{"access-control-allow-methods", "*"}, {"access-control-allow-headers", "*"}};
    return reply;
}

bool is_get(std::string_view method) { return method == "GET" || method == "HEAD"; }

using DownloadHandler = Reply (*)(const AppState&, std::string_view);

// Each prefix ends in a slash, so what follows it in the path is the file name segment alone.
struct DownloadRoute {
    std::string_view prefix;
    DownloadHandler handler;
};

constexpr std::array<DownloadRoute, 2> download_routes = {{
    {"/origin/download/", &download_origin},
    {"/compressed/download/", &download_compressed},
}};

}  // namespace

std::string_view target_path(std::string_view target) {
    // Absolute form: drop the scheme and the authority.
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (target.starts_with(scheme)) {
            target.remove_prefix(scheme.size());
            const auto slash = target.find('/');
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    return target.substr(0, target.find_first_of("?#"));
}

// "%41" becomes "A" and "%zz" stays as written, while "%FF" decodes to a byte that is not UTF-8
// and gives nullopt.
std::optional<std::string> decode_segment(std::string_view segment) {
    // A "%" without two hex digits stays as it is.
    auto decoded = percent_decode(segment, StrayPercent::keep);
    if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
    return decoded;
}

// RefusalLog holds a mutex and so cannot be moved; keeping it behind a pointer lets the Router be
// returned and moved by value, and lets the const route() write to it.
Router::Router(AppState state, BodyConsumerFactory upload)
    : state_(std::move(state)),
      upload_(std::move(upload)),
      listings_(std::make_shared<Listings>()),
      refusals_(std::make_shared<RefusalLog>()) {}

const Headers& Router::cors_headers() {
    static const Headers headers = {
        {"access-control-allow-origin", "*"},
        {"vary", "origin, access-control-request-method, access-control-request-headers"},
    };
    return headers;
}

Router::Dispatch Router::route(const RequestHead& head) const {
    // Before any handler, the preflight included: a web page learns nothing
    // and changes nothing, and a body that could be read two ways is never
    // read as the next request.
    auto refusal = framing_refusal(head);
    // Framing goes first: it refuses a head without exactly one Host field, so the access check
    // always has a single host to judge.
    if (!refusal) refusal = access_refusal(head);
    if (refusal) {
        refusals_->note(head, refusal->kind);
        return std::move(*refusal);
    }
    const std::string_view method = head.method;
    if (method == "OPTIONS") return preflight_reply();

    // Routes match the path as sent, before any decoding.
    const std::string_view path = target_path(head.target);
    if (path == "/" || path == "/ping") {
        if (!is_get(method)) return method_not_allowed(Methods::get);
        return path == "/" ? index_reply() : ping_reply();
    }
    if (path == "/data") {
        if (!is_get(method)) return method_not_allowed(Methods::get);
        const auto coding = accepts_gzip(head.accept_encoding) ? ContentCoding::gzip : ContentCoding::identity;
        // The job may run after the head's views are gone, so the coding is settled now and the
        // job captures no view.
        return Job([state = state_, listings = listings_, coding] { return Reply(listings->get(state, coding)); });
    }
    if (path == "/upload") {
        if (method != "POST") return method_not_allowed(Methods::post);
        // This points into the router itself, which must therefore stay in place while an upload
        // is using it.
        return BodyRoute{&upload_};
    }
    for (const auto& route : download_routes) {
        if (!path.starts_with(route.prefix)) continue;
        // An empty or nested segment, as in "/origin/download/" or "/origin/download/a/b", leaves
        // the loop and ends in the 404 below.
        const std::string_view segment = path.substr(route.prefix.size());
        // One non-empty segment only.
        if (segment.empty() || segment.find('/') != std::string_view::npos) break;
        // The method is judged before the name is decoded, so a POST with a malformed name gets
        // 405, not 400.
        if (!is_get(method)) return method_not_allowed(Methods::get);
        auto filename = decode_segment(segment);
        if (!filename) return FixedReply::text(400, "Invalid URL: Invalid UTF-8 in `filename`");
        return Job([state = state_, handler = route.handler, name = std::move(*filename)] { return handler(state, name); });
    }
    return empty_reply(404);
}

Router build_router(const AppState& state, BodyConsumerFactory upload) { return Router(state, std::move(upload)); }

}  // namespace vantrel::http_api

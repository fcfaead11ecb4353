/*
 * Builds replies held in memory: json_reply turns a value into text and passes it to
 * FixedReply::json, which adds the content type and no further headers.
 */
#include "http_api/replies.h"

namespace vantrel::http_api {

// The body is taken as finished JSON; nothing here parses it.
FixedReply FixedReply::json(unsigned status, std::string body) {
    return FixedReply{status, std::string(json_content_type), std::move(body), {}};
}

FixedReply FixedReply::text(unsigned status, std::string body) {
    return FixedReply{status, std::string(text_content_type), std::move(body), {}};
}

FixedReply json_reply(unsigned status, const nlohmann::json& body) {
    // Replace, not throw, on invalid UTF-8 in stored texts.
    return FixedReply::json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

FixedReply server_error() { return json_reply(500, {{"code", 1006}, {"error", "Database update failed"}}); }

}  // namespace vantrel::http_api

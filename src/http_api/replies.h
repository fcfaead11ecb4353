// The reply envelope shared by the API: JSON written compactly with keys in
// ascending byte order, and the one ready-made failure reply.
#pragma once

#include <nlohmann/json.hpp>

#include "http_api/reply.h"

namespace vantrel::http_api {

inline constexpr std::string_view json_content_type = "application/json";
inline constexpr std::string_view text_content_type = "text/plain; charset=utf-8";

// A compact JSON reply (nlohmann::json objects keep keys in byte order).
FixedReply json_reply(unsigned status, const nlohmann::json& body);

// 500 {"code":1006,"error":"Database update failed"}
FixedReply server_error();

}  // namespace vantrel::http_api

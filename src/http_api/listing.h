// GET /data: every record of the catalogue, newest first, in one JSON reply.
// Any failure becomes 200 {"code":1007,"error":"Failed to fetch data"} and an
// error log line. Blocks on the catalogue; call it off the network threads.
#pragma once

#include "http_api/app_state.h"
#include "http_api/body_consumer.h"

namespace vantrel::http_api {

inline constexpr std::string_view list_files_sql =
    "SELECT id, origin_type, image_path, video_path, video_time, compressed, file_date\n"
    "             FROM files ORDER BY created_at DESC";

FixedReply get_data(const AppState& state);

}  // namespace vantrel::http_api

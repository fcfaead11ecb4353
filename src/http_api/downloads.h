// GET /origin/download/:filename and /compressed/download/:filename: find a
// stored file by name (in its recorded month folder, else directly in the
// kind's directory) and send it, whole or the range asked for. A file that
// cannot be served answers 404, and so does a symbolic link, as the file or
// as its month folder, wherever it points (logged, never followed):
// {"error":"File not found"}. Blocks on the catalogue and the file system;
// call it off the network threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_api/app_state.h"
#include "http_api/reply.h"

namespace vantrel::http_api {

// The recorded subdirectory of the item that stores `name` as one of its
// files; absent when there is none, when it is NULL, or on any error.
std::optional<std::string> lookup_subdir(const std::filesystem::path& catalogue, std::string_view name);

// The part of `filename` behind its last "/" or "\".
std::string_view base_name(std::string_view filename);

// Serves the base name of `filename` from `directory`/`subdir` or else from
// `directory`. The bytes that the reply carries are added to `downloaded`
// once the server knows them, and the download is listed in `in_flight`,
// when given, while it is sent.
Reply download_from(const std::filesystem::path& directory, const std::optional<std::string>& subdir,
                    std::string_view filename, std::shared_ptr<Counter> downloaded,
                    std::shared_ptr<TransfersInFlight> in_flight = nullptr);

Reply download_origin(const AppState& state, std::string_view filename);
Reply download_compressed(const AppState& state, std::string_view filename);

}  // namespace vantrel::http_api

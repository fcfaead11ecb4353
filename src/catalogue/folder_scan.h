// Directory scans of the start-up checks: the regular files and the
// subdirectories of one directory. Never fail: what cannot be listed or read
// is skipped. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace vantrel::catalogue {

// Calls `visit(name)` with the raw name of every regular file (a link to one
// counts) directly in `dir`.
void for_each_regular_file(const std::filesystem::path& dir, const std::function<void(std::string_view name)>& visit);

// Calls `visit(name)` with the raw name of every subdirectory (a link to one
// counts) directly in `dir`.
void for_each_subdirectory(const std::filesystem::path& dir, const std::function<void(std::string_view name)>& visit);

}  // namespace vantrel::catalogue

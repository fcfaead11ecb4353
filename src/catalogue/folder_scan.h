// Directory scans of the start-up checks: the regular files of one
// directory, and the stored files one level inside the date subdirectories
// of a kind directory ("origin", "compressed"). Never fail: what cannot be
// listed or read is skipped. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vantrel::catalogue {

// Calls `visit(name)` with the raw name of every regular file (a link to one
// counts) directly in `dir`.
void for_each_regular_file(const std::filesystem::path& dir, const std::function<void(std::string_view name)>& visit);

// Calls `visit(subdir, name)` for every regular file (a link to one counts)
// directly inside a subdirectory (a link to one counts) of `kind_dir`, except
// side files (is_skip_file). Both names are UTF-8 with ill-formed sequences
// replaced. Files directly in `kind_dir` and anything deeper are not visited.
void for_each_stored_file(const std::filesystem::path& kind_dir,
                          const std::function<void(const std::string& subdir, const std::string& name)>& visit);

}  // namespace vantrel::catalogue

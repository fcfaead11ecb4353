// Directory scans of the start-up checks: the regular files and the
// subdirectories of one folder below a root. Symbolic links are never
// followed: neither on the way to the folder nor among its entries, where
// a link is neither a file nor a subdirectory but is reported as a link.
// Never fail: what cannot be listed or read is skipped. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace vantrel::catalogue {

// Called with the path of a symbolic link met: an entry of the folder, or the
// link that stands on the way to the folder itself.
using OnLink = std::function<void(const std::filesystem::path& link)>;

// Calls `visit(name)` with the raw name of every regular file directly in the
// folder `subdir` of `root` (`root` itself when `subdir` is empty).
void for_each_regular_file(const std::filesystem::path& root, std::string_view subdir,
                           const std::function<void(std::string_view name)>& visit, const OnLink& on_link = {});

// Calls `visit(name)` with the raw name of every subdirectory directly in the
// folder `subdir` of `root`.
void for_each_subdirectory(const std::filesystem::path& root, std::string_view subdir,
                           const std::function<void(std::string_view name)>& visit, const OnLink& on_link = {});

}  // namespace vantrel::catalogue

/*
 * Turns links met on the way to stored files into WARN lines. The free functions log on each call,
 * while LinkTally keeps the paths already met, so that one pass logs each link once and can total
 * them at its end.
 */
#include "catalogue/stored_links.h"

#include "platform/backup_folder_handle.h"
#include "platform/open_beneath.h"

namespace vantrel::catalogue {

void warn_stored_link(logging::Target target, const std::filesystem::path& path) {
    logging::warn(target, "存储文件是符号链接，按缺失处理: {} -> {}", platform::shown_path(path).string(),
                  platform::link_target(path));
}

void warn_link_beneath(logging::Target target, const std::filesystem::path& root,
                       const std::vector<std::string>& names) {
    if (auto link = platform::first_link_beneath(root, names)) {
        logging::warn(target, "存储文件是符号链接，按缺失处理: {} -> {}", link->path.string(), link->target);
    }
}

void LinkTally::met(const std::filesystem::path& path) {
    // The path goes into the set first, and insert tells whether it is new: a link met three times
    // gives one line and counts once.
    if (seen_.insert(path.string()).second) warn_stored_link(target_, path);
}

void LinkTally::met_beneath(const std::filesystem::path& root, const std::vector<std::string>& names) {
    if (auto link = platform::first_link_beneath(root, names)) met(link->path);
}

void LinkTally::log_count(std::string_view pass) const {
    if (!seen_.empty()) logging::warn(target_, "{}：符号链接 {} 个，按缺失处理", pass, seen_.size());
}

}  // namespace vantrel::catalogue

#include "catalogue/month_folder_files.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/open_beneath.h"

namespace vantrel::catalogue {

std::optional<struct stat> MonthFolderFiles::stat(std::string_view subdir, std::string_view name) {
    // A path cannot hold a NUL byte; such a name names no file.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    // A name holding "/" would be looked up through whatever lies on its way.
    if (name.find('/') != std::string_view::npos) return stat_by_walk(subdir, name);
    auto found = folders_.find(std::string(subdir));
    if (found == folders_.end()) {
        const auto names = platform::names_of_path(subdir);
        auto opened = platform::open_folder_beneath(kind_dir_, names);
        if (!opened && opened.error().code == ELOOP && links_) links_->met_beneath(kind_dir_, names);
        found = folders_.emplace(std::string(subdir), opened ? std::move(*opened) : UniqueFd()).first;
    }
    const int dir_fd = found->second.get();
    // Without a handle on the folder (too many open files, a link) the way is
    // walked instead, which refuses a link again.
    if (dir_fd < 0) return stat_by_walk(subdir, name);
    const std::string name_text(name);
    struct stat info {};
    if (::fstatat(dir_fd, name_text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode)) {
        if (links_) links_->met((subdir.empty() ? kind_dir_ : kind_dir_ / subdir) / name_text);
        return std::nullopt;
    }
    return info;
}

std::optional<struct stat> MonthFolderFiles::stat_by_walk(std::string_view subdir, std::string_view name) {
    auto names = platform::names_of_path(subdir);
    for (auto& part : platform::names_of_path(name)) names.push_back(std::move(part));
    auto file = platform::open_file_beneath(kind_dir_, names);
    if (!file) {
        if (file.error().code == ELOOP && links_) links_->met_beneath(kind_dir_, names);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) return std::nullopt;
    return info;
}

}  // namespace vantrel::catalogue

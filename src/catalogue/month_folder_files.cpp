#include "catalogue/month_folder_files.h"

#include <fcntl.h>

namespace vantrel::catalogue {

std::optional<struct stat> MonthFolderFiles::stat(std::string_view subdir, std::string_view name) {
    const std::string name_text(name);
    // A path cannot hold a NUL byte; such a name names no file.
    if (name_text.find('\0') != std::string::npos) return std::nullopt;
    auto found = folders_.find(std::string(subdir));
    if (found == folders_.end()) {
        const std::filesystem::path dir = subdir.empty() ? kind_dir_ : kind_dir_ / subdir;
        found = folders_.emplace(std::string(subdir), UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)))
                    .first;
    }
    struct stat info {};
    const int dir_fd = found->second.get();
    // Without a handle on the folder (too many open files, for one) the whole
    // path is looked up instead.
    const int rc = dir_fd >= 0 ? ::fstatat(dir_fd, name_text.c_str(), &info, 0)
                               : ::stat((subdir.empty() ? kind_dir_ / name_text : kind_dir_ / subdir / name_text).c_str(),
                                        &info);
    if (rc != 0) return std::nullopt;
    return info;
}

}  // namespace vantrel::catalogue

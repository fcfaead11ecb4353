#include "platform/open_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/errno_error.h"

namespace vantrel::platform {

namespace {

bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

Result<UniqueFd> open_file_beneath(const std::filesystem::path& root, const std::vector<std::string>& names) {
    if (names.empty()) return errno_error(EINVAL);
    for (const auto& name : names) {
        if (!is_plain_name(name)) return errno_error(EINVAL);
    }
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return errno_error(errno);
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        UniqueFd next(::openat(folder.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return errno_error(errno);
        folder = std::move(next);
    }
    // O_NONBLOCK: a FIFO placed there must not hang the caller in open().
    UniqueFd file(::openat(folder.get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return errno_error(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return errno_error(errno);
    if (S_ISDIR(info.st_mode)) return errno_error(EISDIR);
    if (!S_ISREG(info.st_mode)) return errno_error(EACCES);
    return file;
}

}  // namespace vantrel::platform

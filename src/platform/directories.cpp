/*
 * Wraps mkdir and sendfile so that errno becomes the returned error. Directories are made by
 * trying first and looking at the cause only on failure, which keeps the common case to one call.
 */
#include "platform/directories.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"
#include "common/unique_fd.h"

namespace vantrel::platform {

namespace {

// stat follows links, so a symbolic link to a directory counts as one.
bool names_a_directory(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Result<bool> create_directories(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    // Saved because the stat in names_a_directory may overwrite errno.
    const int failure = errno;
    if (failure == EEXIST) {
        if (names_a_directory(path)) return false;
        return errno_error(EEXIST);
    }
    const auto parent = path.parent_path();
    // Only a missing parent can be mended here. The recursion ends at a bare relative name (empty
    // parent) or at the root (its own parent). With only /a present, /a/b/c fails, /a/b is made by
    // the inner call, and the second mkdir makes c.
    if (failure != ENOENT || parent.empty() || parent == path) return errno_error(failure);
    if (auto made = platform::create_directories(parent); !made) return made.error();
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    // Another thread may have made it in between.
    if (errno == EEXIST && names_a_directory(path)) return false;
    return errno_error(errno);
}

Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) return errno_error(errno);
    UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!target.valid()) return errno_error(errno);
    for (;;) {
        // The null offset makes sendfile advance the source's own position, so a short count
        // simply continues in the next round; 0 means the end.
        const ssize_t sent = ::sendfile(target.get(), source.get(), nullptr, 1 << 30);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (sent == 0) break;
    }
    // Closed by hand so that a write error reported only at close reaches the caller.
    return target.close();
}

}  // namespace vantrel::platform

#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "common/errno_error.h"

namespace vantrel::platform {

Result<DiskSpace> disk_space(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return errno_error(errno);
    // f_bavail leaves out the blocks kept for the superuser: a backup must not
    // count on room that an ordinary user's writes cannot take.
    const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    return DiskSpace{static_cast<std::uint64_t>(info.f_bavail) * unit,
                     static_cast<std::uint64_t>(info.f_blocks) * unit};
}

}  // namespace vantrel::platform

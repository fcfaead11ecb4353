/*
 * Tests the folder in a fixed order: stat, mount rule, write access, then the identity file. The
 * first obstacle's text is returned, and later tests rely on earlier ones having passed.
 */
#include "service/awaited_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/errno_error.h"
#include "platform/disk_identity.h"

namespace vantrel::service {

namespace fs = std::filesystem;

std::optional<std::string> why_disk_not_ready(const fs::path& folder, const std::optional<std::string>& disk_id,
                                              const MountRule& mount_rule) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT) return fmt::format("备份文件夹不存在: {}", folder.string());
        return fmt::format("无法访问备份文件夹 {}: {}", folder.string(), errno_error(errno).message);
    }
    if (!S_ISDIR(info.st_mode)) return fmt::format("不是文件夹: {}", folder.string());
    // Comes before the write test, so that an empty mount point is reported as unmounted whether
    // or not it is writable. An unreadable mount table lets the folder through.
    if (auto mounted = refuse_unmounted(folder, mount_rule); !mounted) return mounted.error().message;
    // AT_EACCESS tests with the effective ids, which real writes use too.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0) {
        if (errno == EROFS) return fmt::format("备份文件夹只读: {}", folder.string());
        return fmt::format("备份文件夹不可写入 {}: {}", folder.string(), errno_error(errno).message);
    }
    if (!disk_id) return std::nullopt;
    auto found = platform::read_identity_file(folder);
    if (!found) return fmt::format("无法读取磁盘标识 {}: {}", platform::identity_file_name, found.error().message);
    // No file and an unreadable file are told apart, and neither passes as the remembered disk.
    if (!*found) return fmt::format("磁盘上没有备份磁盘的标识 {}", platform::identity_file_name);
    if (**found != *disk_id) return std::string(foreign_disk_text);
    return std::nullopt;
}

}  // namespace vantrel::service

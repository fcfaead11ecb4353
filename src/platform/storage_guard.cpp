#include "platform/storage_guard.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errno_error.h"

namespace vantrel::platform {

std::string_view describe(StorageCondition condition) {
    switch (condition) {
        case StorageCondition::writable: return "writable";
        case StorageCondition::read_only: return "read_only";
        case StorageCondition::disconnected: return "disconnected";
    }
    return "writable";
}

Result<FolderIdentity> folder_identity(const std::filesystem::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return errno_error(errno);
    if (!S_ISDIR(info.st_mode)) return errno_error(ENOTDIR);
    struct statfs system{};
    if (::statfs(path.c_str(), &system) != 0) return errno_error(errno);
    std::uint32_t halves[2];
    static_assert(sizeof halves == sizeof system.f_fsid);
    std::memcpy(halves, &system.f_fsid, sizeof halves);
    FolderIdentity identity;
    identity.file_system_id = (std::uint64_t{halves[1]} << 32) | halves[0];
    identity.inode = info.st_ino;
    return identity;
}

namespace {

bool can_write(const std::filesystem::path& folder) {
    struct statvfs system{};
    if (::statvfs(folder.c_str(), &system) == 0 && (system.f_flag & ST_RDONLY) != 0) return false;
    if (::access(folder.c_str(), W_OK) == 0) return true;
    return errno != EROFS && errno != EACCES && errno != EPERM;
}

}  // namespace

StorageCondition StorageGuard::look(const std::filesystem::path& folder,
                                    const std::optional<FolderIdentity>& served) const {
    auto now = folder_identity(folder);
    if (!now || !served || *now != *served) return StorageCondition::disconnected;
    return can_write(folder) ? StorageCondition::writable : StorageCondition::read_only;
}

StorageCondition StorageGuard::serve(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    folder_ = folder;
    auto identity = folder_identity(folder);
    identity_ = identity ? std::optional<FolderIdentity>(*identity) : std::nullopt;
    disconnected_since_.store(false);
    return remember(look(folder_, identity_));
}

StorageCondition StorageGuard::check() {
    std::lock_guard lock(mutex_);
    return remember(look(folder_, identity_));
}

StorageCondition StorageGuard::remember(StorageCondition condition) {
    condition_.store(condition);
    if (condition == StorageCondition::disconnected) disconnected_since_.store(true);
    return condition;
}

bool StorageGuard::may_log_refusal() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    auto last = last_refusal_log_ms_.load();
    while (now - last >= 1000) {
        if (last_refusal_log_ms_.compare_exchange_weak(last, now)) return true;
    }
    return false;
}

}  // namespace vantrel::platform

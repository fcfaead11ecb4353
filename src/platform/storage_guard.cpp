#include "platform/storage_guard.h"

#include <fcntl.h>
#include <sys/inotify.h>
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
        case StorageCondition::foreign: return "foreign";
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

// The disk's id as a start leaves it: the id file, or the volume's UUID
// where the folder takes no writes and holds no id file.
std::optional<DiskId> served_disk_id(const std::filesystem::path& folder) {
    auto in_file = read_identity_file(folder);
    if (!in_file) return std::nullopt;
    if (*in_file) return DiskId{DiskId::Source::file, std::move(**in_file)};
    if (can_write(folder)) return std::nullopt;
    auto uuid = volume_uuid(folder);
    if (!uuid || !*uuid) return std::nullopt;
    return DiskId{DiskId::Source::volume, std::move(**uuid)};
}

// The id of the mount that holds `path`: a disk mounted again gets a new one.
Result<std::uint64_t> mount_id_of(const std::filesystem::path& path) {
    struct statx info{};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &info) != 0) return errno_error(errno);
    if ((info.stx_mask & STATX_MNT_ID) == 0) return errno_error(ENOTSUP);
    return std::uint64_t{info.stx_mnt_id};
}

enum class IdNow { same, other, absent, unreadable };

// The disk's id now, against the served one, read from where it came from.
IdNow compare_disk_id(const std::filesystem::path& folder, const DiskId& served) {
    if (served.source == DiskId::Source::volume) {
        auto uuid = volume_uuid(folder);
        if (!uuid) return IdNow::unreadable;
        if (!*uuid) return IdNow::absent;
        return **uuid == served.value ? IdNow::same : IdNow::other;
    }
    auto in_file = read_identity_file(folder);
    if (!in_file) {
        // A link or a file without an id is something else in the id's place;
        // EIO, ENODEV and ENOTCONN are a disk going away.
        const int code = in_file.error().code;
        return code == ELOOP || code == EINVAL || code == EACCES || code == EISDIR ? IdNow::other
                                                                                   : IdNow::unreadable;
    }
    if (!*in_file) return IdNow::absent;
    return **in_file == served.value ? IdNow::same : IdNow::other;
}

}  // namespace

StorageCondition StorageGuard::look_at(const std::filesystem::path& where) const {
    auto now = folder_identity(where);
    if (!now || !identity_) return StorageCondition::disconnected;
    const auto id_now = disk_id_ ? compare_disk_id(where, *disk_id_) : IdNow::same;
    // Another id is another disk, whatever file system it is.
    if (id_now == IdNow::other) return StorageCondition::foreign;
    // Another file system without an id: the mount point underneath.
    if (*now != *identity_ || id_now == IdNow::unreadable) return StorageCondition::disconnected;
    // The same file system id and inode without the id file: an empty disk of
    // a kind that repeats them (FUSE).
    if (id_now == IdNow::absent) return StorageCondition::foreign;
    return can_write(where) ? StorageCondition::writable : StorageCondition::read_only;
}

namespace {

// Whether the file system under an inotify watch was unmounted: the kernel
// then sends IN_UNMOUNT and drops the watch (IN_IGNORED). A watch does not
// keep the file system busy.
bool watch_saw_unmount(int watch) {
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = ::read(watch, events, sizeof events);
        if (got <= 0) return false;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->mask & (IN_UNMOUNT | IN_IGNORED)) return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

}  // namespace

bool StorageGuard::still_ejected() {
    if (!ejected_mount_) return false;
    // A mount id is handed out again once free, so the same disk mounted
    // again right after its unmount may get the very id it had: the unmount
    // itself is what the watch reports.
    const bool unmounted = unmount_watch_.valid() && watch_saw_unmount(unmount_watch_.get());
    const auto mount = mount_id_of(folder_);
    if (!unmounted && mount && *mount == *ejected_mount_) return true;
    ejected_mount_.reset();
    unmount_watch_ = UniqueFd();
    return false;
}

ConfirmedFolder StorageGuard::open_confirmed(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    if (folder != folder_) return {};
    if (still_ejected()) return {remember(StorageCondition::disconnected), std::nullopt};
    auto handle = BackupFolderHandle::open(folder);
    if (!handle) return {remember(StorageCondition::disconnected), std::nullopt};
    const auto condition = remember(look_at(handle->path()));
    if (condition != StorageCondition::writable) return {condition, std::nullopt};
    return {condition, std::move(*handle)};
}

StorageCondition StorageGuard::serve(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    folder_ = folder;
    auto identity = folder_identity(folder);
    identity_ = identity ? std::optional<FolderIdentity>(*identity) : std::nullopt;
    disk_id_ = served_disk_id(folder);
    ejected_mount_.reset();
    unmount_watch_ = UniqueFd();
    disconnected_since_.store(false);
    serves_.fetch_add(1);
    return remember(look_at(folder_));
}

StorageCondition StorageGuard::check() {
    std::lock_guard lock(mutex_);
    if (still_ejected()) return remember(StorageCondition::disconnected);
    return remember(look_at(folder_));
}

bool StorageGuard::ejected() const {
    std::lock_guard lock(mutex_);
    return ejected_mount_.has_value();
}

Status StorageGuard::eject() {
    std::lock_guard lock(mutex_);
    auto mount = mount_id_of(folder_);
    if (!mount) return mount.error();
    ejected_mount_ = *mount;
    unmount_watch_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (unmount_watch_.valid() && ::inotify_add_watch(unmount_watch_.get(), folder_.c_str(), IN_DELETE_SELF) < 0) {
        unmount_watch_ = UniqueFd();
    }
    (void)remember(StorageCondition::disconnected);
    return {};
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

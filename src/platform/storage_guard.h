// Watches the file system that holds the served backup folder, so that no
// write lands on the disk underneath when that disk goes away, nor on another
// disk mounted in its place. The folder's identity is recorded when it is
// served and compared at each check: its file system's id (derived from the
// UUID on ext4, XFS and Btrfs) and inode, and the disk's own id
// (disk_identity: the id file at the folder's root, or the volume's UUID for a
// read-only folder without one). FUSE disks (exFAT, NTFS) report a file
// system id of 0 and repeat inodes from disk to disk: there only the disk's
// id tells them apart.
//
// Conditions: a folder that answers ENOENT, EIO or ENODEV, or that now lies
// on another file system without an id file, is disconnected. A folder that
// holds another id, or none where the served one had one, is foreign: not the
// backup disk, and never taken for it coming back. Once the same disk is back
// at the path, it is served again. Any thread; checks are cheap (a stat, a
// statfs and a read of the id file).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"
#include "platform/backup_folder_handle.h"
#include "platform/disk_identity.h"

namespace vantrel::platform {

enum class StorageCondition { writable, read_only, disconnected, foreign };

// Whether the folder is away: gone, or another disk in its place. Nothing is
// written and nothing of the folder is read then.
inline bool is_away(StorageCondition condition) {
    return condition == StorageCondition::disconnected || condition == StorageCondition::foreign;
}

// The words the window and the log use for a condition.
std::string_view describe(StorageCondition condition);

struct FolderIdentity {
    std::uint64_t file_system_id = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// The identity of the folder at `path` now; the system's error otherwise.
Result<FolderIdentity> folder_identity(const std::filesystem::path& path);

// The served folder opened for one operation's writes, and the condition
// that the look through its descriptor found: the handle only when writable.
struct ConfirmedFolder {
    StorageCondition condition = StorageCondition::disconnected;
    std::optional<BackupFolderHandle> handle;
};

class StorageGuard {
public:
    // Serves `folder` from now on: records its identity and returns its condition.
    StorageCondition serve(const std::filesystem::path& folder);
    // How many times serve was called: a watch tells a folder served anew
    // from the same one coming back.
    std::uint64_t serves() const { return serves_.load(); }
    // Looks at the folder again and returns its condition now.
    StorageCondition check();
    // Lets go of the folder's disk to eject it: from now on it is
    // disconnected until the folder lies on another mount. Fails, changing
    // nothing, when the folder's mount cannot be read.
    Status eject();
    // Whether the disk was ejected and the folder still lies on its mount.
    bool ejected() const;
    // Opens `folder`, the served one, and looks at it through the descriptor,
    // as check() looks by path: a disk that goes after this cannot turn the
    // handle's writes to the disk underneath. Another folder than the served
    // one (a switch meanwhile) is disconnected, and not remembered.
    ConfirmedFolder open_confirmed(const std::filesystem::path& folder);
    // The condition the last look found.
    StorageCondition condition() const { return condition_.load(); }
    // Whether any look since the last call found the folder disconnected, so
    // that a loss shorter than the watch's interval is still reported.
    bool take_disconnection() { return disconnected_since_.exchange(false); }
    // True at most once a second, for log lines about refused writes.
    bool may_log_refusal();

private:
    // The condition of the served folder, read at `where`: its path, or a
    // handle's path to the opened folder.
    StorageCondition look_at(const std::filesystem::path& where) const;
    // Whether the disk was ejected and the folder still lies on its mount;
    // forgets the ejection once it does not. Called with mutex_ held.
    bool still_ejected();

    // Guards folder_, identity_, disk_id_ and ejected_mount_: a check reads
    // them while a switch or an eject writes them.
    mutable std::mutex mutex_;
    std::filesystem::path folder_;
    std::optional<FolderIdentity> identity_;
    std::optional<DiskId> disk_id_;
    std::atomic<std::uint64_t> serves_{0};
    // The mount the disk was ejected from, while the folder still lies on it.
    std::optional<std::uint64_t> ejected_mount_;
    // An inotify watch on the ejected folder, which learns of its unmount.
    UniqueFd unmount_watch_;
    StorageCondition remember(StorageCondition condition);

    std::atomic<StorageCondition> condition_{StorageCondition::writable};
    std::atomic<bool> disconnected_since_{false};
    std::atomic<std::int64_t> last_refusal_log_ms_{-1'000'000};
};

}  // namespace vantrel::platform

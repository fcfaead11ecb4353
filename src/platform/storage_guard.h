// Watches the file system that holds the served backup folder, so that no
// write lands on the disk underneath when that disk goes away. The folder's
// identity (its file system's id, derived from the UUID on ext4, XFS and
// Btrfs, and the folder's inode) is recorded when it is served; each check
// compares it again. A folder that answers ENOENT, EIO or ENODEV, or that now
// lies on another file system, is disconnected; once the same file system is
// back at the path, it is served again. Any thread; checks are cheap (a
// stat and a statfs).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace vantrel::platform {

enum class StorageCondition { writable, read_only, disconnected };

// The words the window and the log use for a condition.
std::string_view describe(StorageCondition condition);

struct FolderIdentity {
    std::uint64_t file_system_id = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// The identity of the folder at `path` now; the system's error otherwise.
Result<FolderIdentity> folder_identity(const std::filesystem::path& path);

class StorageGuard {
public:
    // Serves `folder` from now on: records its identity and returns its condition.
    StorageCondition serve(const std::filesystem::path& folder);
    // Looks at the folder again and returns its condition now.
    StorageCondition check();
    // The condition the last look found.
    StorageCondition condition() const { return condition_.load(); }
    // Whether any look since the last call found the folder disconnected, so
    // that a loss shorter than the watch's interval is still reported.
    bool take_disconnection() { return disconnected_since_.exchange(false); }
    // True at most once a second, for log lines about refused writes.
    bool may_log_refusal();

private:
    StorageCondition look(const std::filesystem::path& folder, const std::optional<FolderIdentity>& served) const;

    // Guards folder_ and identity_: a check reads both while a switch writes them.
    mutable std::mutex mutex_;
    std::filesystem::path folder_;
    std::optional<FolderIdentity> identity_;
    StorageCondition remember(StorageCondition condition);

    std::atomic<StorageCondition> condition_{StorageCondition::writable};
    std::atomic<bool> disconnected_since_{false};
    std::atomic<std::int64_t> last_refusal_log_ms_{-1'000'000};
};

}  // namespace vantrel::platform

// The backup folder's disk, as the service sees it: the mount rule decided at
// a start (never a folder on a mount point whose disk is not mounted), the
// read-only start that serves listing and downloads only, and the watch
// that logs a disk that goes away or comes back while the service runs.
// Start thread for ready_folder; the watch runs on the housekeeping thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "platform/file_system_type.h"
#include "platform/storage_guard.h"
#include "service/notices.h"

namespace vantrel::service {

// The mount rule as the start sees it (tests give their own tables).
using MountRule = std::function<Result<std::optional<std::filesystem::path>>(const std::filesystem::path&)>;
MountRule system_mount_rule();

// Refuses, with a text for the window, a folder that sits on a configured
// mount point with nothing mounted: whatever a start wrote there would land
// on the disk underneath. Checked before anything is written to the folder.
Status refuse_unmounted(const std::filesystem::path& folder, const MountRule& mount_rule);

// What a start does with the disk's id file: keeps the one there (creating
// it when there is none), or, when the person accepts the disk now at the
// folder's place as the backup disk, gives it a new one.
enum class DiskIdFile { keep, renew };

// Readies `folder` to be served: refused as refuse_unmounted; a folder that takes
// no writes is served as it is, its writing checks skipped with a warning;
// any other gets its disk's id file (platform::ensure_identity_file, or
// renew_identity_file) and is prepared (prepare_folder; "初始化存储失败: {}"
// when either fails). Returns the folder's condition, or the window's text.
Result<platform::StorageCondition> ready_folder(const std::filesystem::path& folder, const MountRule& mount_rule,
                                                const platform::FileSystemProbe& probe,
                                                DiskIdFile id_file = DiskIdFile::keep);
// ready_folder once refuse_unmounted has passed.
Result<platform::StorageCondition> ready_mounted_folder(const std::filesystem::path& folder,
                                                        const platform::FileSystemProbe& probe,
                                                        DiskIdFile id_file = DiskIdFile::keep);

// The words of the log and the window for a disk that is not the backup disk.
inline constexpr std::string_view foreign_disk_text = "这不是原来的备份磁盘";

// Looks at the served folder's disk and logs each change of its condition
// once: gone ("备份磁盘已断开"), another disk in its place (foreign_disk_text),
// back, read-only. `on_back` runs when the disk goes away, when it has come
// back after it was away, and when a folder was served anew meanwhile (the
// service drops what it held open on the old mount). `tell` hears the same
// changes as notice kinds (disk_gone, foreign_disk, read_only, disk_back),
// once per change; a folder served anew is not told, its command answered.
class StorageWatch {
public:
    StorageWatch(std::shared_ptr<platform::StorageGuard> guard, std::function<void()> on_back,
                 std::function<void(NoticeKind)> tell = {});
    void look();

private:
    void notify(NoticeKind kind) const {
        if (tell_) tell_(kind);
    }

    std::shared_ptr<platform::StorageGuard> guard_;
    std::function<void()> on_back_;
    std::function<void(NoticeKind)> tell_;
    // Guards last_ and serves_: the housekeeping thread looks, tests may look too.
    std::mutex mutex_;
    platform::StorageCondition last_;
    std::uint64_t serves_;
};

}  // namespace vantrel::service

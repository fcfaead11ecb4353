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

#include "common/result.h"
#include "platform/file_system_type.h"
#include "platform/storage_guard.h"

namespace vantrel::service {

// The mount rule as the start sees it (tests give their own tables).
using MountRule = std::function<Result<std::optional<std::filesystem::path>>(const std::filesystem::path&)>;
MountRule system_mount_rule();

// Refuses, with a text for the window, a folder that sits on a configured
// mount point with nothing mounted: whatever a start wrote there would land
// on the disk underneath. Checked before anything is written to the folder.
Status refuse_unmounted(const std::filesystem::path& folder, const MountRule& mount_rule);

// Readies `folder` to be served: refused as refuse_unmounted; a folder that takes
// no writes is served as it is, its writing checks skipped with a warning;
// any other is prepared (prepare_folder; "初始化存储失败: {}" when that fails).
// Returns the folder's condition, or the window's text.
Result<platform::StorageCondition> ready_folder(const std::filesystem::path& folder, const MountRule& mount_rule,
                                                const platform::FileSystemProbe& probe);
// ready_folder once refuse_unmounted has passed.
Result<platform::StorageCondition> ready_mounted_folder(const std::filesystem::path& folder,
                                                        const platform::FileSystemProbe& probe);

// Looks at the served folder's disk and logs each change of its condition
// once: gone ("备份磁盘已断开"), back, read-only. `on_back` runs when the disk
// has come back after it was gone (the service drops what it held open on the
// old mount).
class StorageWatch {
public:
    StorageWatch(std::shared_ptr<platform::StorageGuard> guard, std::function<void()> on_back);
    void look();

private:
    std::shared_ptr<platform::StorageGuard> guard_;
    std::function<void()> on_back_;
    // Guards last_: the housekeeping thread looks, tests may look too.
    std::mutex mutex_;
    platform::StorageCondition last_;
};

}  // namespace vantrel::service

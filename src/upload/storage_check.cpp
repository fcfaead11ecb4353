/*
 * Turns the storage guard's answer into a yes or no, or into an opened folder, for code about to
 * write. Both functions pass a guard's refusal to one helper, so they share the guard's limit on
 * log lines. With a null guard the first function answers true at once, while the second still has
 * to open the folder and can fail.
 */
#include "upload/storage_check.h"

#include "logging/log.h"

namespace vantrel::upload {

namespace {

bool refuse(platform::StorageGuard& storage, platform::StorageCondition condition) {
    if (storage.may_log_refusal()) {
        if (condition == platform::StorageCondition::read_only) {
            logging::warn(logging::Target::server, "上传被拒：备份目录只读，仅可恢复");
        } else if (condition == platform::StorageCondition::foreign) {
            logging::warn(logging::Target::server, "上传被拒：这不是原来的备份磁盘");
        } else {
            logging::warn(logging::Target::server, "上传被拒：备份磁盘已断开");
        }
    }
    return false;
}

}  // namespace

bool storage_takes_writes(platform::StorageGuard* storage) {
    if (!storage) return true;
    const auto condition = storage->check();
    if (condition == platform::StorageCondition::writable) return true;
    return refuse(*storage, condition);
}

std::optional<platform::BackupFolderHandle> folder_for_writes(platform::StorageGuard* storage,
                                                              const std::filesystem::path& folder) {
    if (!storage) {
        auto opened = platform::BackupFolderHandle::open(folder);
        if (!opened) return std::nullopt;
        return std::move(*opened);
    }
    auto confirmed = storage->open_confirmed(folder);
    // Called only for its log line; the caller learns of the refusal from the empty handle.
    if (!confirmed.handle) refuse(*storage, confirmed.condition);
    return std::move(confirmed.handle);
}

}  // namespace vantrel::upload

#include "service/backup_disk.h"

#include "logging/log.h"
#include "platform/disk_identity.h"
#include "platform/mount_rule.h"
#include "service/folder_preparation.h"

namespace vantrel::service {

using logging::Target;
using platform::StorageCondition;

MountRule system_mount_rule() {
    return [](const std::filesystem::path& folder) { return platform::find_unmounted_mount_point(folder); };
}

Status refuse_unmounted(const std::filesystem::path& folder, const MountRule& mount_rule) {
    if (!mount_rule) return {};
    auto unmounted = mount_rule(folder);
    if (!unmounted) {
        // Without the mount table the rule cannot decide; the start goes on.
        logging::warn(Target::lib, "无法读取挂载表，跳过挂载检查: {}", unmounted.error().message);
    } else if (*unmounted) {
        return Error{"备份磁盘未挂载：" + (*unmounted)->string() + " 是磁盘的挂载点，但现在没有挂载磁盘。"
                     "请接好磁盘并挂载后再试"};
    }
    return {};
}

Result<StorageCondition> ready_folder(const std::filesystem::path& folder, const MountRule& mount_rule,
                                      const platform::FileSystemProbe& probe, DiskIdFile id_file) {
    if (auto mounted = refuse_unmounted(folder, mount_rule); !mounted) return mounted.error();
    return ready_mounted_folder(folder, probe, id_file);
}

Result<StorageCondition> ready_mounted_folder(const std::filesystem::path& folder,
                                              const platform::FileSystemProbe& probe, DiskIdFile id_file) {
    platform::StorageGuard probe_guard;
    if (probe_guard.serve(folder) == StorageCondition::read_only) {
        logging::warn(Target::lib,
                      "备份目录只读，跳过会写入的启动检查（数据库修复、暂存清理、迁移、一致性检查）；只读：仅可恢复: {}",
                      folder.string());
        return StorageCondition::read_only;
    }
    // The id goes onto the disk before anything else does, and only once the
    // mount rule has passed: never onto the disk underneath a mount point.
    auto id = id_file == DiskIdFile::renew ? platform::renew_identity_file(folder)
                                           : platform::ensure_identity_file(folder);
    if (!id) {
        return Error{"初始化存储失败: 无法写入备份磁盘的标识文件 " + std::string(platform::identity_file_name) + ": " +
                         id.error().message,
                     id.error().code};
    }
    if (auto prepared = prepare_folder(folder, probe); !prepared) {
        return Error{"初始化存储失败: " + prepared.error().message, prepared.error().code};
    }
    return StorageCondition::writable;
}

StorageWatch::StorageWatch(std::shared_ptr<platform::StorageGuard> guard, std::function<void()> on_back,
                           std::function<void(NoticeKind)> tell)
    : guard_(std::move(guard)),
      on_back_(std::move(on_back)),
      tell_(std::move(tell)),
      last_(guard_->condition()),
      serves_(guard_->serves()) {}

namespace {

void log_foreign() {
    logging::error(Target::lib,
                   "{}：备份目录处现在是另一块磁盘，暂停接收上传，不会写入这块磁盘。请接回原来的备份磁盘；"
                   "若备份已搬到这块新磁盘，请在窗口中选择“使用这块磁盘作为备份磁盘”",
                   foreign_disk_text);
}

}  // namespace

void StorageWatch::look() {
    std::lock_guard lock(mutex_);
    const auto now = guard_->check();
    // A folder served anew (a switch, a disk accepted) is not a disk coming
    // back: its own command has said so.
    if (const auto serves = guard_->serves(); serves != serves_) {
        serves_ = serves;
        (void)guard_->take_disconnection();
        const bool was_away = platform::is_away(last_);
        last_ = now;
        if (now == StorageCondition::foreign) log_foreign();
        if (was_away && on_back_) on_back_();
        return;
    }
    // A loss that the uploads saw and that ended before this look counts too.
    const bool lost = guard_->take_disconnection() && last_ != StorageCondition::disconnected;
    if (lost) {
        logging::error(Target::lib, "备份磁盘已断开，暂停接收上传，等待同一磁盘重新接入");
        notify(NoticeKind::disk_gone);
    }
    const bool was_away = lost || platform::is_away(last_);
    if (now == last_ && !lost) return;
    // What the service holds open on the disk is dropped as it goes away too,
    // so that its unmount can finish.
    if (platform::is_away(now) && !platform::is_away(last_) && on_back_) on_back_();
    last_ = now;
    switch (now) {
        case StorageCondition::disconnected:
            if (!lost) {
                logging::error(Target::lib, "备份磁盘已断开，暂停接收上传，等待同一磁盘重新接入");
                notify(NoticeKind::disk_gone);
            }
            return;
        case StorageCondition::foreign:
            log_foreign();
            notify(NoticeKind::foreign_disk);
            return;
        case StorageCondition::read_only:
            logging::warn(Target::lib, "备份目录变为只读：仅可恢复，上传将被拒绝");
            notify(NoticeKind::read_only);
            break;
        case StorageCondition::writable:
            if (was_away) {
                logging::info(Target::lib, "备份磁盘已重新连接，继续备份");
                notify(NoticeKind::disk_back);
            } else {
                logging::info(Target::lib, "备份目录恢复可写，继续备份");
            }
            break;
    }
    if (was_away && on_back_) on_back_();
}

}  // namespace vantrel::service

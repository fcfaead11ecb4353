#include "service/disk_acceptance.h"

#include <mutex>

#include "logging/log.h"
#include "service/backup_disk.h"

namespace vantrel::service {

using logging::Target;

Status accept_backup_disk(ServiceState& state) {
    if (!state.running()) return Error{"备份服务未运行"};
    if (state.storage()->check() != platform::StorageCondition::foreign) {
        return Error{"备份目录处的磁盘就是原来的备份磁盘，或者没有接入磁盘，无需更换"};
    }
    const std::filesystem::path folder = state.folder()->get();
    if (auto mounted = refuse_unmounted(folder, state.environment().mount_rule); !mounted) return mounted.error();
    // The new disk is locked before anything is written to it, as at a start.
    auto lock = state.take_folder_lock(folder);
    if (!lock) return lock.error();
    // The uploads' idle connection still holds the old disk's catalogue.
    const auto store = state.committer();  // there while the service runs
    store->release_catalogue();
    auto readied = ready_mounted_folder(folder, *state.environment().file_system_probe, DiskIdFile::renew);
    if (!readied) {
        logging::error(Target::lib, "使用这块磁盘作为备份磁盘失败: {}", readied.error().message);
        return readied.error();
    }
    {
        // No commit is between its folder and its write while the disk changes.
        const auto paused = store->pause_commits();
        state.library()->begin_count(folder);
        (void)state.storage()->serve(folder);
    }
    // The old disk's lock goes with it.
    state.hold_folder_lock(std::move(*lock));
    state.count_library_in_background(folder);
    logging::info(Target::lib, "已使用这块磁盘作为备份磁盘，继续备份: {}", folder.string());
    return {};
}

}  // namespace vantrel::service

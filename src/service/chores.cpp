#include "service/chores.h"

#include <algorithm>
#include <chrono>

#include "catalogue/catalogue_snapshots.h"
#include "catalogue/layout.h"
#include "logging/log.h"
#include "platform/desktop_unmount_watch.h"
#include "platform/disk_space.h"
#include "service/disk_eject.h"
#include "service/window_figures.h"

namespace vantrel::service {

using logging::Target;

namespace {

void relock_folder(ServiceState& state) {
    const std::filesystem::path folder = state.folder()->get();
    auto lock = state.take_folder_lock(folder);
    if (!lock) {
        logging::error(logging::Target::lib, "备份磁盘重新接入后无法锁定备份文件夹: {}", lock.error().message);
        return;
    }
    state.hold_folder_lock(std::move(*lock));
}

// Tells the person once when the served disk turns low on room, and again
// only after it had room meanwhile. Looked at by the disk's chore while the
// disk takes writes.
class RoomWatch {
public:
    void look(ServiceState& state) {
        if (state.storage()->condition() != platform::StorageCondition::writable) return;
        const auto space = platform::disk_space(state.folder()->get());
        if (!space) return;
        const bool low = low_on_space(*space);
        if (low && !low_) {
            logging::warn(Target::lib, "备份磁盘空间不足: 剩余 {} 字节", space->free_bytes);
            state.notices().tell(NoticeKind::low_room);
        }
        low_ = low;
    }

private:
    bool low_ = false;  // the chores run one at a time: no lock
};

// Tells the person once per run when udisks2 reports the served disk's drive
// failing by its SMART data.
class HealthWatch {
public:
    void look(ServiceState& state) {
        const auto& disk_failing = state.environment().disk_failing;
        if (!disk_failing || told_) return;
        const auto folder = state.folder()->get();
        auto failing = disk_failing(folder);
        if (!failing) {
            logging::debug(Target::lib, "无法读取备份磁盘的健康状况: {}", failing.error().message);
            return;
        }
        if (!failing->value_or(false)) return;
        logging::error(Target::lib, "备份磁盘自检（SMART）报告故障，请尽快把备份复制到另一块磁盘: {}",
                       folder.string());
        told_ = true;
        state.notices().tell(NoticeKind::disk_failing);
    }

private:
    bool told_ = false;  // the chores run one at a time: no lock
};

// A failure is logged and changes nothing else; a disk that takes no writes
// gets no snapshot (the next session's end asks again).
void snapshot_catalogue_if_due(ServiceState& state) {
    if (!state.take_catalogue_snapshot_due()) return;
    const auto confirmed = state.storage()->open_confirmed(state.folder()->get());
    if (!confirmed.handle) return;
    const auto& folder = confirmed.handle->path();
    auto taken = catalogue::take_catalogue_snapshot_if_due(catalogue::catalogue_path(folder), folder,
                                                           catalogue::now_unix_seconds());
    if (!taken) {
        logging::warn(Target::lib, "数据库快照失败: {}", taken.error().message);
    } else if (*taken) {
        logging::info(Target::lib, "数据库快照已保存: {}", (*taken)->filename().string());
    }
}

}  // namespace

void start_chores(ServiceState& state, const std::shared_ptr<store::Committer>& store) {
    // The uploads' idle connection and the folder's lock hold files of the
    // mount: dropped when the disk goes away, so that its unmount can finish.
    // When the disk comes back the next upload opens the catalogue on it, and
    // the folder is locked again before anything is written there.
    auto watch = std::make_shared<StorageWatch>(state.storage(), [&state, store] {
        store->release_catalogue();
        if (platform::is_away(state.storage()->condition())) {
            state.release_folder_lock();
        } else if (!state.holds_folder_lock()) {
            relock_folder(state);
        }
    }, [&state](NoticeKind kind) { state.notices().tell(kind); });
    // A desktop's unmount (a file manager's) lets the disk go first, as the
    // window's eject does; the watch lives as long as the disk's chore.
    std::shared_ptr<platform::DesktopUnmountWatch> desktop;
    if (auto started = platform::DesktopUnmountWatch::start(
            [&state](const std::filesystem::path& root) { release_for_desktop_unmount(state, root); })) {
        desktop = std::move(*started);
    } else {
        logging::warn(logging::Target::lib, "听不到桌面卸载备份磁盘的请求: {}", started.error().message);
    }
    auto room = std::make_shared<RoomWatch>();
    state.housekeeping().add("backup disk", std::chrono::seconds(2), [watch, desktop, room, &state] {
        watch->look();
        room->look(state);
    });
    state.housekeeping().add("disk health", std::chrono::hours(1),
                             [health = std::make_shared<HealthWatch>(), &state] { health->look(state); },
                             Housekeeping::FirstRun::now);
    // Each expiry writes through the folder opened once and confirmed to be
    // the backup disk, so that a disk going meanwhile cannot send its writes
    // to the folder beneath the mount point; skipped while it takes no writes.
    state.housekeeping().add("waiting parts", std::chrono::hours(1),
                             [folder = state.folder(), storage = state.storage(), store] {
                                 const auto confirmed = storage->open_confirmed(folder->get());
                                 if (!confirmed.handle) return;
                                 store->sweep_waiting_parts(confirmed.handle->path());
                             });
    // A backup session ends once its address has been quiet for the end
    // time; looked at every 2 seconds, or more often for a shorter end time.
    state.housekeeping().add("backup sessions",
                             std::min<std::chrono::milliseconds>(std::chrono::seconds(2),
                                                                 state.sessions()->end_time()),
                             [sessions = state.sessions()] { sessions->tick(); });
    // Once a session that stored something has ended, a copy of the
    // catalogue unless one was taken in the last day (catalogue_snapshots.h),
    // here on the chores' thread and never on a request's. SQLite's backup
    // reads one transaction, so no commit lock is needed for a consistent copy.
    state.housekeeping().add("catalogue snapshot",
                             std::min<std::chrono::milliseconds>(std::chrono::seconds(2),
                                                                 state.sessions()->end_time()),
                             [&state] { snapshot_catalogue_if_due(state); });
    state.housekeeping().add("replaced versions", state.environment().replaced_expiry_interval,
                             [folder = state.folder(), storage = state.storage(), store] {
                                 const auto confirmed = storage->open_confirmed(folder->get());
                                 if (!confirmed.handle) return;
                                 store->expire_kept_versions(confirmed.handle->path(), catalogue::now_unix_seconds());
                             });
}

}  // namespace vantrel::service

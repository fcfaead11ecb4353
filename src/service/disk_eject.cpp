/*
 * Gets the backup disk out of use in a fixed order: note its device number and mount source while
 * the path still resolves, mark the storage ejected with commits paused, close the service's own
 * handles, poll the process's descriptors until none is on that device, then ask for the unmount.
 * The ejected mark outlives a failed attempt, so a retry skips the marking and goes through the
 * rest again. A desktop's unmount request takes the same path but returns before the unmount step.
 */
#include "service/disk_eject.h"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "logging/log.h"
#include "platform/mount_rule.h"

namespace vantrel::service {

using logging::Target;

namespace {

// How many of this process's descriptors are open on the device `disk`.
int descriptors_on(dev_t disk) {
    int count = 0;
    std::error_code ec;
    // The iterator's own descriptor is on procfs, whose device number differs from the disk's, so
    // the scan does not count itself.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string name = entry.path().filename().string();
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
        struct stat info{};
        // fstat asks the descriptor itself, so a file deleted while open still counts. One closed
        // since the listing makes fstat fail and is left out.
        if (::fstat(fd, &info) == 0 && info.st_dev == disk) ++count;
    }
    return count;
}

// Waits until no descriptor is left on `disk`: uploads in flight let theirs
// go at their next piece, downloads when they end. False at the deadline.
bool wait_for_release(dev_t disk, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // The count comes before the clock, so even a zero deadline succeeds when nothing is open.
    while (descriptors_on(disk) > 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string_view drive_word(platform::DriveAfterEject drive) {
    switch (drive) {
        case platform::DriveAfterEject::powered_off: return "powered_off";
        case platform::DriveAfterEject::loop_deleted: return "loop_deleted";
        case platform::DriveAfterEject::left_on: return "left_on";
    }
    return "left_on";
}

}  // namespace

nlohmann::ordered_json to_json(const DiskEjected& ejected) {
    nlohmann::ordered_json json;
    json["unmounted"] = ejected.unmounted;
    json["drive"] = drive_word(ejected.drive);
    return json;
}

Result<DiskEjected> eject_backup_disk(ServiceState& state, std::chrono::milliseconds release_deadline,
                                      Unmounter unmounter) {
    if (!state.running()) return Error{"备份服务未运行"};
    const auto& storage = state.storage();
    // A retry after a refused unmount finds the disk ejected already.
    if (platform::is_away(storage->check()) && !storage->ejected()) {
        return Error{"备份磁盘已断开，无需移除"};
    }
    const std::filesystem::path folder = state.folder()->get();
    struct stat disk{};
    // The device number must be taken now: after an unmount the same path would resolve to the
    // filesystem underneath.
    if (::stat(folder.c_str(), &disk) != 0) return Error{"备份磁盘已断开，无需移除"};
    // Read while the disk is still mounted: udisks2 knows it by its device.
    const auto device = platform::mount_source_of(folder);
    if (!storage->ejected()) {
        // The commits in flight end first; those after it find no disk.
        const auto paused = state.committer()->pause_commits();  // there while the service runs
        // The pause ends with this block, before the waits below, which may last the whole
        // deadline.
        if (auto ejected = storage->eject(); !ejected) {
            return Error{"无法移除备份磁盘: " + ejected.error().message, ejected.error().code};
        }
    }
    logging::info(Target::lib, "正在安全移除备份磁盘，暂停接收上传: {}", folder.string());
    // This connection, the folder lock and a running library count can each keep the disk in use,
    // so all three end before the descriptors are polled.
    state.committer()->release_catalogue();
    state.release_folder_lock();
    state.wait_for_library_count();
    if (!wait_for_release(disk.st_dev, release_deadline)) {
        logging::warn(Target::lib, "备份磁盘上仍有 {} 个文件在使用中", descriptors_on(disk.st_dev));
        return Error{"备份磁盘上仍有文件在使用中（可能是正在进行的下载），请稍后再试"};
    }
    if (unmounter == Unmounter::desktop) {
        logging::info(Target::lib, "桌面正在卸载备份磁盘，服务已放开它");
        return DiskEjected{};
    }
    // Covers both a failed lookup and a lookup that found no device.
    if (!device || !*device) {
        logging::info(Target::lib, "备份磁盘已可以移除（找不到它的设备，请手动卸载）");
        return DiskEjected{};
    }
    const auto& eject_disk = state.environment().eject_disk;
    // An empty hook becomes the same error as an absent udisks2, so both reach the manual-unmount
    // answer below.
    auto ejected = eject_disk ? eject_disk(**device)
                              : Result<platform::DriveAfterEject>(
                                    Error{"udisks2 unavailable", platform::udisks_unavailable_code});
    if (!ejected) {
        // Not a failure: the service has let go, and unmounted stays false to tell the caller that
        // the person must unmount.
        if (ejected.error().code == platform::udisks_unavailable_code) {
            logging::info(Target::lib, "备份磁盘已可以移除，请手动卸载 {}（{}）", (*device)->string(),
                          ejected.error().message);
            return DiskEjected{};
        }
        logging::error(Target::lib, "卸载备份磁盘失败: {}", ejected.error().message);
        return Error{"卸载备份磁盘失败: " + ejected.error().message, ejected.error().code};
    }
    (void)storage->check();
    logging::info(Target::lib, "备份磁盘已卸载，可以移除");
    return DiskEjected{true, *ejected};
}

void release_for_desktop_unmount(ServiceState& state, const std::filesystem::path& mount_root) {
    struct stat root{};
    struct stat folder{};
    // Equal device numbers mean the same filesystem: a folder /media/disk/backup matches the root
    // /media/disk, but not a second disk mounted elsewhere.
    if (!state.running() || ::stat(mount_root.c_str(), &root) != 0 ||
        ::stat(state.folder()->get().c_str(), &folder) != 0 || root.st_dev != folder.st_dev) {
        return;
    }
    logging::info(Target::lib, "桌面请求卸载备份磁盘: {}", mount_root.string());
    if (auto released = eject_backup_disk(state, std::chrono::seconds(30), Unmounter::desktop); !released) {
        logging::warn(Target::lib, "未能为桌面的卸载放开备份磁盘: {}", released.error().message);
    }
}

}  // namespace vantrel::service

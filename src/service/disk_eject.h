// Lets go of the backup disk so that it can be removed while the service
// runs: waits for the commits in flight and refuses writes from then on (the
// disk is "disconnected" to uploads and to the window), closes what the
// service holds open on it (the uploads' idle catalogue connection, the
// folder's lock; uploads in flight fail at their next piece, unacknowledged),
// waits until no descriptor of the process is left on the disk, and then asks
// udisks2 to unmount it and power it off. Without udisks2 the person unmounts
// it. When the same disk is mounted again the storage watch locks the folder
// and serves it again. Returns the window's text on failure. Service worker
// thread.
#pragma once

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/disk_eject.h"
#include "service/service_state.h"

namespace vantrel::service {

struct DiskEjected {
    // Whether udisks2 unmounted the disk; false: the person unmounts it.
    bool unmounted = false;
    platform::DriveAfterEject drive = platform::DriveAfterEject::left_on;
};

// Who unmounts the disk once the service has let go of it: udisks2, asked
// by the window's eject, or the desktop that asked to unmount it.
enum class Unmounter { udisks, desktop };

Result<DiskEjected> eject_backup_disk(ServiceState& state,
                                      std::chrono::milliseconds release_deadline = std::chrono::seconds(30),
                                      Unmounter unmounter = Unmounter::udisks);

// A desktop is about to unmount the disk mounted at `mount_root`
// (platform::DesktopUnmountWatch): when the served folder is on it, the
// service lets go of the disk as for the eject, leaving the unmount to the
// desktop. On the desktop watch's thread, where it may wait for the release.
void release_for_desktop_unmount(ServiceState& state, const std::filesystem::path& mount_root);

// {"unmounted": bool, "drive": "powered_off" | "loop_deleted" | "left_on"}
nlohmann::ordered_json to_json(const DiskEjected& ejected);

}  // namespace vantrel::service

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

Result<DiskEjected> eject_backup_disk(ServiceState& state,
                                      std::chrono::milliseconds release_deadline = std::chrono::seconds(30));

// {"unmounted": bool, "drive": "powered_off" | "loop_deleted" | "left_on"}
nlohmann::ordered_json to_json(const DiskEjected& ejected);

}  // namespace vantrel::service

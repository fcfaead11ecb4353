// What the window shows beyond the service's status, for the person at the
// computer: the served library's overview, the room left in the backup
// folder and the transfers in progress, each as the JSON its command
// answers. Reading them costs no catalogue read. Any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "catalogue/library_figures.h"
#include "common/result.h"
#include "platform/disk_space.h"
#include "service/service_state.h"

namespace vantrel::service {

// null while the service is not running or its library could not be
// counted; otherwise {"revision", "items", "photos", "videos",
// "live_photos", "other_items", "total_bytes", "newest_at" (seconds since
// 1970, null when empty), "newest": [{"id", "kind", "preview" (path inside
// "compressed", or null), "backed_up_at"}]}, newest first.
nlohmann::ordered_json get_library_overview(const ServiceState& state);
nlohmann::ordered_json to_json(const catalogue::LibraryFigures& figures);

// null before a folder is chosen; {"free_bytes", "total_bytes", "low",
// "storage"} otherwise, "storage" being "writable", "read_only",
// "disconnected" (the served disk is gone: the room is 0) or "foreign"
// (another disk at the folder's place: the room is 0 too). Fails with the
// system's text when the room cannot be read.
Result<nlohmann::ordered_json> get_disk_space(const ServiceState& state);

// True when the backup folder is running out of room: under 5 % of the
// file system or under 2 GiB is free.
bool low_on_space(const platform::DiskSpace& space);

// [{"direction": "upload"|"download", "name", "bytes", "total" (null when
// not declared)}], oldest first.
nlohmann::ordered_json get_transfers(const ServiceState& state);

}  // namespace vantrel::service

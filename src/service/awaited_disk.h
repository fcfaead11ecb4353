// Whether the remembered backup disk is there to be served, for the
// background service that waits for it instead of failing: the folder
// exists, is not on a mount point with nothing mounted, takes writes, and
// carries the remembered identity (a disk with no ".vantrel-id" yet is not
// the backup disk when one is remembered). Only reads; writes nothing to the
// folder. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "service/backup_disk.h"

namespace vantrel::service {

// nullopt when the disk can be served now; else why not, worded for the
// log line "等待备份磁盘: {}". `disk_id` nullopt: no identity is remembered
// yet, and any writable folder will do.
std::optional<std::string> why_disk_not_ready(const std::filesystem::path& folder,
                                              const std::optional<std::string>& disk_id,
                                              const MountRule& mount_rule);

}  // namespace vantrel::service

// Whether a backup folder would land on the disk underneath a mount point
// whose own disk is not mounted: the folder or one of its parents is listed
// in fstab, or is where the desktop mounts a removable disk
// (/media/USER/LABEL, /run/media/USER/LABEL), and nothing is mounted there.
// A plain directory that was never a mount point passes. The tables are read
// through libmount. Fails only when the mount table cannot be read. Any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace vantrel::platform {

struct MountTables {
    // Empty: libmount's own fstab (/etc/fstab, or $LIBMOUNT_FSTAB).
    std::filesystem::path fstab;
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
};

// The nearest such mount point at or above `folder`; absent when the folder
// is on the disk mounted nearest above it, or on no configured mount point.
Result<std::optional<std::filesystem::path>> find_unmounted_mount_point(const std::filesystem::path& folder,
                                                                        const MountTables& tables = {});

// The source of the mount that holds `folder` (the topmost mount at the
// nearest mount point at or above it) when that source is a path, such as
// "/dev/sdb1"; absent for a source that names no file ("tmpfs", a tag).
Result<std::optional<std::filesystem::path>> mount_source_of(const std::filesystem::path& folder,
                                                             const MountTables& tables = {});

}  // namespace vantrel::platform

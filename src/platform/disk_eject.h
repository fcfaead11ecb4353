// Ejects a disk through udisks2 on the system bus: unmounts the file system
// on a block device ("/dev/sdb1") and then powers its drive off where the
// drive can be, or deletes the loop device that holds it. Fails with
// `udisks_unavailable_code` when udisks2 is not on the bus or does not know
// the device (a machine without udev), so that the caller can leave the
// unmount to the person; any other failure carries udisks2's own text (a file
// system still busy, a refusal). Never starts udisks2. Any thread.
//
// Beside it, the drive's health as udisks2 reads it from SMART.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace vantrel::platform {

// Error::code when udisks2 cannot eject the disk at all; no errno is negative.
inline constexpr int udisks_unavailable_code = -1001;

// What became of the drive once its file system was unmounted.
enum class DriveAfterEject { powered_off, loop_deleted, left_on };

Result<DriveAfterEject> eject_with_udisks(const std::filesystem::path& device);

// Whether udisks2 reports the drive of `device` failing by its own SMART
// data (Drive.Ata's SmartFailing); none when the drive reports no SMART (a
// loop device, USB bridges that pass none, SMART off). Fails as the eject
// does when udisks2 is unavailable. Never starts udisks2.
Result<std::optional<bool>> smart_failing_with_udisks(const std::filesystem::path& device);

}  // namespace vantrel::platform

// The backup folder's own identity, so that another disk mounted at the same
// place is never taken for the backup disk: a random 128-bit id, as 32
// lower-case hex digits and a newline, in the hidden file ".vantrel-id" at
// the folder's root. The catalogue never holds it, so no snapshot, copy or
// restore of the catalogue carries it to another disk. Where the folder takes
// no writes and holds no such file, the UUID of the volume it lies on (its
// mount's source device, probed by libblkid) stands in.
//
// Only a start, a folder switch and the window's "use this disk" write the
// file; the disk watch only reads it. Failures are the system's errors
// (ELOOP for a symbolic link in the file's place, EEXIST when creating over
// an existing file, EINVAL for a file that holds no id). Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/mount_rule.h"

namespace vantrel::platform {

inline constexpr std::string_view identity_file_name = ".vantrel-id";

// The identity a served folder was recognised by.
struct DiskId {
    enum class Source { file, volume };
    Source source = Source::file;
    std::string value;
    bool operator==(const DiskId&) const = default;
};

// The id in the folder's identity file, read without following a link;
// nullopt when there is no such file.
Result<std::optional<std::string>> read_identity_file(const std::filesystem::path& folder);

// Creates the identity file with a new id (getrandom), O_CREAT|O_EXCL, and
// makes it and its entry in the folder durable. Returns the id.
Result<std::string> create_identity_file(const std::filesystem::path& folder);

// The id of the folder for a start: the one in its identity file, or a new
// one when it has none. An empty file (a crash cut its creation short) is
// replaced; any other file that holds no id fails the start (EINVAL), a link
// in its place too (ELOOP).
Result<std::string> ensure_identity_file(const std::filesystem::path& folder);

// Removes the identity file, if any, and creates one with a new id: the disk
// now at the folder's place becomes the backup disk.
Result<std::string> renew_identity_file(const std::filesystem::path& folder);

// The UUID of the volume that holds `folder`: its mount found in the mount
// table through libmount, that mount's source probed with libblkid; nullopt
// when the mount has no device source or the volume has no UUID.
Result<std::optional<std::string>> volume_uuid(const std::filesystem::path& folder, const MountTables& tables = {});

}  // namespace vantrel::platform

// The upload pipeline's look at the backup disk before it writes: whether the
// folder's disk takes writes now, and whether an upload of a declared size
// finds room there, kept versions old enough yielding it when it does not.
// A refusal is logged with the reason (the disk's at most once a second).
// True without a guard, or when the room cannot be read (the writes decide
// then). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

#include "platform/disk_space.h"
#include "platform/storage_guard.h"
#include "upload/replaced_versions.h"

namespace vantrel::upload {

bool storage_takes_writes(platform::StorageGuard* storage);

// True when a body of `declared` bytes leaves room to spare on `space`: a
// margin of 5 % of the file system, at most 64 MiB, stays free for the
// catalogue, the journal and the other uploads.
bool room_for(std::uint64_t declared, const platform::DiskSpace& space);

// The bytes to free on `space` before room_for(declared, space) holds; 0 when
// it holds.
std::uint64_t room_missing(std::uint64_t declared, const platform::DiskSpace& space);

// Whether a body of `declared` bytes may be written into `folder`: room_for
// it, or else the kept versions that may yield (versions_to_yield) removed
// under `commit_lock` to make just that room. When they cannot, nothing
// yields, the refusal is logged with what holds the room and counted in
// `tally` (none when null). Waits for `commit_lock` only when versions that
// may yield could make the room.
bool room_for_upload(const std::filesystem::path& folder, std::uint64_t declared, std::mutex& commit_lock,
                     YieldTally* tally);

}  // namespace vantrel::upload

// The upload pipeline's look at the backup disk before it writes: whether the
// folder's disk takes writes now, the folder opened for an operation's
// writes once it is confirmed to be the backup disk, and whether an upload of
// a declared size finds room there, kept versions old enough yielding it when
// it does not. A refusal is logged with the reason (the disk's at most once a
// second). Without a guard every look at the disk passes; when the room
// cannot be read, the writes decide. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/disk_space.h"
#include "platform/storage_guard.h"
#include "store/replaced_versions.h"

namespace vantrel::store {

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

// `folder` opened, and confirmed through its descriptor to be the served
// backup disk taking writes; nullopt when it is not (logged as a refusal) or
// cannot be opened. Without a guard, `folder` opened as it is.
std::optional<platform::BackupFolderHandle> folder_for_writes(platform::StorageGuard* storage,
                                                              const std::filesystem::path& folder);

}  // namespace vantrel::store

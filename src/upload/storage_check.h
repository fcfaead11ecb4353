// The upload pipeline's look at the backup disk before it writes: whether the
// folder's disk takes writes now, and the folder opened for an operation's
// writes once it is confirmed to be the backup disk. A refusal is logged, at
// most once a second, with the reason. Without a guard every look passes.
// Any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/storage_guard.h"

namespace vantrel::upload {

bool storage_takes_writes(platform::StorageGuard* storage);

// `folder` opened, and confirmed through its descriptor to be the served
// backup disk taking writes; nullopt when it is not (logged as a refusal) or
// cannot be opened. Without a guard, `folder` opened as it is.
std::optional<platform::BackupFolderHandle> folder_for_writes(platform::StorageGuard* storage,
                                                              const std::filesystem::path& folder);

}  // namespace vantrel::upload

// Readies a backup folder before the server may use it, in this order: the
// folder tree and the catalogue (verified, and rebuilt when damaged), the
// commits a crash interrupted, the sweep of the staging area, the expiry of
// kept versions, the legacy migration and the record consistency check. Fails only when the tree cannot be made; the later
// steps log their own failures and the start goes on. Start thread only.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "platform/file_system_type.h"

namespace vantrel::service {

Status prepare_folder(const std::filesystem::path& folder,
                      const platform::FileSystemProbe& probe = platform::system_file_system_probe());

}  // namespace vantrel::service

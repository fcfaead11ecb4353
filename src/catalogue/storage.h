// Prepares a backup folder at each start of the service: creates "origin",
// "compressed" and "staging", then runs the catalogue checks in their fixed
// order. Fails only when a directory cannot be created. Start thread only.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "platform/file_system_type.h"

namespace vantrel::catalogue {

Status init_storage(const std::filesystem::path& folder,
                    const platform::FileSystemProbe& probe = platform::system_file_system_probe());

}  // namespace vantrel::catalogue

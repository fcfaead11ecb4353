// The folder tree and the catalogue at each start of the service: creates
// "origin", "compressed" and "staging", verifies the catalogue (rebuilding a
// damaged one) and creates its tables and the name indexes that are missing. Fails only when a directory cannot be
// created. Start thread only.
#pragma once

#include <filesystem>

#include "catalogue/stored_file_listing.h"
#include "common/result.h"
#include "platform/file_system_type.h"

namespace vantrel::catalogue {

Status init_storage(const std::filesystem::path& folder,
                    const platform::FileSystemProbe& probe = platform::system_file_system_probe());
// The same, with the stored files listed in the background since the
// preparation began (the listings may start before the folders exist).
Status init_storage(const std::filesystem::path& folder, StoredFileListings& listings,
                    const platform::FileSystemProbe& probe = platform::system_file_system_probe());

}  // namespace vantrel::catalogue

// Start-up record consistency check: removes from `files` every record whose
// preview, picture or video file is missing. A file that is a symbolic link,
// or lies in a month folder that is one, is missing: its record goes, so
// that the phone sends the item again and the folder holds its bytes, while
// the link itself stays where it is. Deletes records only, never files.
// Logs its outcome and returns nothing. Start thread only.
#pragma once

#include <filesystem>

#include "catalogue/stored_file_listing.h"

namespace vantrel::catalogue {

void check_file_list(const std::filesystem::path& folder, const std::filesystem::path& catalogue);
// The same, with the stored files listed beforehand (stored_file_listing.h).
void check_file_list(const std::filesystem::path& catalogue, StoredFileListings& listings);

}  // namespace vantrel::catalogue

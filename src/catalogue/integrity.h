// Start-up integrity check of the catalogue: decides whether it can be
// trusted and rebuilds it from the stored files when it cannot; a catalogue
// locked by another process is left alone for this start. Returns false
// only when a rebuild could not create or open the new catalogue. Start thread only.
#pragma once

#include <filesystem>

#include "catalogue/stored_file_listing.h"

namespace vantrel::catalogue {

bool check_and_repair_database(const std::filesystem::path& catalogue, const std::filesystem::path& folder);
// The same, with the folder's stored files listed while the catalogue is
// verified, for the count and a rebuild.
bool check_and_repair_database(const std::filesystem::path& catalogue, StoredFileListings& listings);

}  // namespace vantrel::catalogue

// Start-up integrity check of the catalogue: decides whether it can be
// trusted and rebuilds it from the stored files when it cannot. Returns false
// only when a rebuild could not create or open the new catalogue. Start thread only.
#pragma once

#include <filesystem>

namespace vantrel::catalogue {

bool check_and_repair_database(const std::filesystem::path& catalogue, const std::filesystem::path& folder);

}  // namespace vantrel::catalogue

// Staging and commit of items: parts of an unfinished item wait in the
// staging area; a complete item is moved to its month folders and recorded
// in the catalogue.
#pragma once

#include <filesystem>

namespace vantrel::upload {

// Empties the staging table and the staging directory. Never fails; runs at
// each start before uploads are accepted.
void clear_staging(const std::filesystem::path& folder);

}  // namespace vantrel::upload

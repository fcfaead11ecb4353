// Start-up migration of the legacy catalogue "data.json" into an empty
// `files` table, leaving a copy "data.json.backup"; "data.json" itself is
// only read. Logs its outcome and returns nothing. Start thread only.
#pragma once

#include <filesystem>

namespace vantrel::catalogue {

void migrate_from_json(const std::filesystem::path& folder, const std::filesystem::path& catalogue);

}  // namespace vantrel::catalogue

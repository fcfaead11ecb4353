// Start-up record consistency check: removes from `files` every record whose
// preview, picture or video file is missing. Deletes records only, never
// files. Logs its outcome and returns nothing. Start thread only.
#pragma once

#include <filesystem>

namespace vantrel::catalogue {

void check_file_list(const std::filesystem::path& folder, const std::filesystem::path& catalogue);

}  // namespace vantrel::catalogue

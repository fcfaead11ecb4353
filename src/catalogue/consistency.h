// Start-up record consistency check (placeholder until it lands).
#pragma once

#include <filesystem>

namespace vantrel::catalogue {

void check_file_list(const std::filesystem::path& folder, const std::filesystem::path& catalogue);

}  // namespace vantrel::catalogue

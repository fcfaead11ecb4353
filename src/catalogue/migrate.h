// Start-up legacy JSON migration (placeholder until it lands).
#pragma once

#include <filesystem>

namespace vantrel::catalogue {

void migrate_from_json(const std::filesystem::path& folder, const std::filesystem::path& catalogue);

}  // namespace vantrel::catalogue

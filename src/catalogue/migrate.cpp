#include "catalogue/migrate.h"

namespace vantrel::catalogue {

void migrate_from_json(const std::filesystem::path&, const std::filesystem::path&) {}

}  // namespace vantrel::catalogue

#include "catalogue/consistency.h"

namespace vantrel::catalogue {

void check_file_list(const std::filesystem::path&, const std::filesystem::path&) {}

}  // namespace vantrel::catalogue

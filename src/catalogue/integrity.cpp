#include "catalogue/integrity.h"

namespace vantrel::catalogue {

// The integrity check and rebuild are not built yet; a catalogue is taken as it is.
bool check_and_repair_database(const std::filesystem::path& /*catalogue*/, const std::filesystem::path& /*folder*/) {
    return true;
}

}  // namespace vantrel::catalogue

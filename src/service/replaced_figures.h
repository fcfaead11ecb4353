// The window's figure of the replaced originals kept in the versions area,
// so that the person at the computer sees when stored files were replaced
// and can look at the earlier ones. Reads the versions area; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "service/service_state.h"

namespace vantrel::service {

// null before a folder is chosen; otherwise {"count": kept versions,
// "folder": the versions area's path, to reveal in the file manager}.
nlohmann::ordered_json get_replaced_versions(const ServiceState& state);

}  // namespace vantrel::service

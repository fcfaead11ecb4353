// The window's figure of the replaced originals kept in the versions area,
// so that the person at the computer sees when stored files were replaced
// and can look at the earlier ones, and what holds the room when uploads are
// refused for lack of it. Reads the versions area; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "service/service_state.h"

namespace vantrel::service {

// null before a folder is chosen; otherwise {"count": kept versions,
// "folder": the versions area's path, to reveal in the file manager,
// "bytes": the room they hold, "yielded": versions removed to make room for
// uploads since the state began, "next_yield_at": when the next version
// kept less than 7 days may yield (seconds since 1970, null when none),
// "room_refused_at": when an upload was last refused for lack of room, null
// once an upload found room again}.
nlohmann::ordered_json get_replaced_versions(const ServiceState& state);

}  // namespace vantrel::service

/*
 * Gathers the window's figures of replaced originals as JSON: the kept versions and their room are
 * listed from the folder at each call, while the yields come from a tally in ServiceState.
 */
#include "service/replaced_figures.h"

#include "catalogue/layout.h"
#include "common/unicode.h"
#include "store/replaced_versions.h"

namespace vantrel::service {

nlohmann::ordered_json get_replaced_versions(const ServiceState& state) {
    if (!state.folder_chosen()) return nullptr;
    const auto folder = state.folder()->get();
    const auto room = store::kept_room(store::list_replaced_versions(folder), catalogue::now_unix_seconds());
    const auto yields = state.yields()->figures();
    nlohmann::ordered_json json;
    json["count"] = room.count;
    // nlohmann::json by default throws when it dumps text that is not UTF-8, and a Linux path may
    // hold such bytes.
    json["folder"] = to_valid_utf8(catalogue::replaced_dir(folder).native());
    json["bytes"] = room.bytes;
    json["yielded"] = yields.yielded;
    json["next_yield_at"] = room.next_yield_at ? nlohmann::ordered_json(*room.next_yield_at) : nullptr;
    json["room_refused_at"] = yields.refused_at ? nlohmann::ordered_json(*yields.refused_at) : nullptr;
    return json;
}

}  // namespace vantrel::service

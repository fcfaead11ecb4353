#include "service/replaced_figures.h"

#include "common/unicode.h"
#include "upload/replaced_versions.h"

namespace vantrel::service {

nlohmann::ordered_json get_replaced_versions(const ServiceState& state) {
    if (!state.folder_chosen()) return nullptr;
    const auto folder = state.folder()->get();
    nlohmann::ordered_json json;
    json["count"] = upload::count_replaced_versions(folder);
    json["folder"] = to_valid_utf8(upload::replaced_dir(folder).native());
    return json;
}

}  // namespace vantrel::service

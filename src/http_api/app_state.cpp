/*
 * Builds a state around newly made shared objects and derives the catalogue's path from the
 * current folder.
 */
#include "http_api/app_state.h"

#include "catalogue/layout.h"

namespace vantrel::http_api {

AppState AppState::make(std::filesystem::path folder) {
    auto shared_folder = std::make_shared<SharedFolder>();
    shared_folder->set(std::move(folder));
    // The storage handle stays null, so this state starts without disk checks.
    return AppState{std::move(shared_folder), std::make_shared<Counter>(0), TransfersInFlight::make()};
}

std::filesystem::path AppState::catalogue_path() const { return catalogue::catalogue_path(folder()); }

}  // namespace vantrel::http_api

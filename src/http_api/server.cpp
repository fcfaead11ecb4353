#include "http_api/server.h"

namespace vantrel::http_api {

Result<std::unique_ptr<Server>> Server::start(const AppState&, const std::string&, std::uint16_t, ServerOptions) {
    return Error{"the HTTP server is not built yet"};
}

}  // namespace vantrel::http_api

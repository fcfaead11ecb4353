// The HTTP server of the LAN API (placeholder until the server lands).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "http_api/app_state.h"

namespace vantrel::http_api {

struct ServerOptions {
    std::chrono::seconds head_timeout{60};
    std::chrono::seconds body_idle_timeout{120};
    unsigned threads = 4;
};

class Server {
public:
    static Result<std::unique_ptr<Server>> start(const AppState& state, const std::string& address,
                                                 std::uint16_t port, ServerOptions options = {});
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
};

}  // namespace vantrel::http_api

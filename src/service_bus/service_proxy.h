// The window's way to the backup service when it runs in another process of
// this user (the user's systemd unit): whether a service owns its name on
// the session bus, and its commands called by name with JSON arguments, as
// the window calls them in-process. A failure is the service's own text, or
// a line saying that the service did not answer. A proxy's connection is
// its own: one proxy per thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string_view>

#include "common/result.h"
#include "platform/system_bus.h"

namespace vantrel::service_bus {

class ServiceProxy {
public:
    // Fails when no session bus is reachable.
    static Result<ServiceProxy> connect();

    // Whether a backup service owns its name now.
    Result<bool> service_present();
    // Waits, until `deadline`, for a backup service to own its name.
    Status wait_for_service(std::chrono::milliseconds deadline);
    Result<nlohmann::ordered_json> call(std::string_view command, const nlohmann::json& arguments);

private:
    explicit ServiceProxy(platform::BusConnection bus) : bus_(std::move(bus)) {}
    platform::BusConnection bus_;
};

}  // namespace vantrel::service_bus

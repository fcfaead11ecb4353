// The window's switch "后台持续备份（登录后自动开始）": the user's systemd
// unit vantrel-server.service serves the folder, started at each login, and
// the window is only its face. Turning it on remembers the folder, its
// disk's identity and the picked address in the one settings file, opens
// the folder to the unit's sandbox (a drop-in), hands a service running in
// this process over to the unit and starts it. Turning it off stops and
// disables the unit. The switch is on exactly when the unit is enabled.
// Where no user service manager answers, it says so and stays off.
// Worker thread only.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/result.h"
#include "service/service_state.h"
#include "shell/service_route.h"

namespace vantrel::shell {

class BackgroundSwitch {
public:
    BackgroundSwitch(service::ServiceState& local, ServiceRoute& route, std::filesystem::path config_home)
        : local_(local), route_(route), config_home_(std::move(config_home)) {}

    // {"available", "on", "active", "lingering", "why_not"}.
    nlohmann::ordered_json describe();
    // {"on": true, "cut": [names of the transfers the hand-over cut]}.
    Result<nlohmann::ordered_json> turn_on();
    // {"on": false}; the window then shows the remembered folder, stopped.
    Result<nlohmann::ordered_json> turn_off();
    // With the switch on and the unit stopped, starts it (the window's
    // start); nothing otherwise.
    void start_if_enabled();

private:
    Result<std::filesystem::path> folder_to_remember();
    Status wait_for_background_service();

    service::ServiceState& local_;
    ServiceRoute& route_;
    std::filesystem::path config_home_;
};

}  // namespace vantrel::shell

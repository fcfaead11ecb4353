// Where the window's service commands run: in this process, or in the
// user's background service (its systemd unit) over the session bus, when
// such a service owns its name and this process serves nothing. Decided at
// each call, so that the window follows a service that starts or stops
// beside it, and the page cannot tell the two apart. Commands that need the
// person's session stay here: the firewall's password prompt comes from
// this process, with the address the background service shows.
// run() on the worker only; attached() and served_folder() on any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/result.h"
#include "service/commands.h"
#include "service/service_state.h"
#include "service_bus/service_proxy.h"

namespace vantrel::shell {

class ServiceRoute {
public:
    explicit ServiceRoute(service::ServiceState& local) : local_(local) {}

    Result<nlohmann::ordered_json> run(const service::ServiceCommand& command, const nlohmann::json& arguments);
    // Calls the background service, connecting first (worker only).
    Result<nlohmann::ordered_json> call_background(std::string_view command, const nlohmann::json& arguments);
    // Whether a background service of this user owns its name now (worker only).
    bool background_present();

    // Whether the last command went to the background service.
    bool attached() const { return attached_.load(); }
    // The folder being served, by this process or, as last reported, by the
    // background service; none when nothing is served.
    std::optional<std::filesystem::path> served_folder() const;

private:
    Result<nlohmann::ordered_json> open_firewall_port_here();
    void note_status(std::string_view command, const nlohmann::ordered_json& answer);

    service::ServiceState& local_;
    std::optional<service_bus::ServiceProxy> proxy_;  // the worker's own connection
    std::atomic<bool> attached_ = false;
    // Guards remote_folder_: the worker writes it, the preview reader reads it.
    mutable std::mutex remote_mutex_;
    std::optional<std::filesystem::path> remote_folder_;
};

}  // namespace vantrel::shell

// The window commands of the service, listed once with their names, and the
// ones that control it (get_status, set_folder, start_service, stop_service,
// get_network_stats, get_keep_awake, set_keep_awake). A failure is the plain
// text shown to the user. The commands run one at a time on the caller's
// thread (the window's worker, the headless server's main thread).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_arguments.h"
#include "common/result.h"
#include "service/service_condition.h"
#include "service/service_state.h"

namespace vantrel::service {

struct StatusInfo {
    std::optional<std::string> folder;
    bool running = false;
    std::optional<std::string> lan_ip;
    // The condition in a word beside the three the phone's window shows.
    ServiceCondition condition;
};

// The keep-awake choice and whether the lock is held now.
struct KeepAwakeInfo {
    bool always = false;
    bool held = false;
};

struct NetworkStats {
    std::uint64_t bytes_uploaded = 0;
    std::uint64_t bytes_downloaded = 0;
};

// Members in the order "folder", "running", "lan_ip".
nlohmann::ordered_json to_json(const StatusInfo& status);
// Members in the order "bytes_uploaded", "bytes_downloaded".
nlohmann::ordered_json to_json(const NetworkStats& stats);
// Members in the order "always", "held".
nlohmann::ordered_json to_json(const KeepAwakeInfo& keep_awake);

StatusInfo current_status(const ServiceState& state);
StatusInfo get_status(const ServiceState& state);
Status set_folder(ServiceState& state, const std::string& path);
Result<StatusInfo> start_service(ServiceState& state);
// Stops the running service (service/start_sequence.h, stop_serving) and
// answers the status; a service that does not run is only reported. Every
// front end stops the service through this.
StatusInfo stop_service(ServiceState& state);
NetworkStats get_network_stats(const ServiceState& state);
KeepAwakeInfo get_keep_awake(const ServiceState& state);

// A window command: reads its arguments, runs, and answers with JSON or the
// failure text.
struct ServiceCommand {
    std::string_view name;
    Result<nlohmann::ordered_json> (*run)(ServiceState& state, const JsonArguments& arguments);
};

// Every window command of the service, each name once, as the page calls
// them: those that control the service and its keep-awake choice, the three that read the window's
// figures, the four about the phone reaching the service, the count of
// replaced originals, the disk now at the folder's place accepted as the
// backup disk. The window registers exactly these.
std::span<const ServiceCommand> service_commands();

// Calls a command of service_commands() by name with its JSON arguments; the
// success value as JSON, or the failure text. Unknown names and missing
// arguments get the bridge's own error text.
Result<nlohmann::ordered_json> dispatch_command(ServiceState& state, std::string_view name,
                                                const nlohmann::json& arguments);

// Raises the open-files limit as far as the system allows (each connection
// holds a descriptor) and logs what it did. Call at start, after the logger.
void raise_open_files_limit();

// The QR payload shown to the phone: {"IP":address,"path":folder}, compact.
std::string qr_payload(const std::string& lan_ip, const std::string& folder);

}  // namespace vantrel::service

/*
 * Starts from the system's service environment and overrides the members that would reach beyond
 * the test process. Each environment gets its own sessions file from a folder that all calls
 * share.
 */
#include "support/quiet_environment.h"

#include <atomic>

#include "support/temp_dir.h"

namespace vantrel::testing {

std::filesystem::path throwaway_sessions_file() {
    static const TempDir folder;
    // The atomic counter gives sessions-0.json, sessions-1.json and so on; this only makes the
    // name, not the file.
    static std::atomic<int> next{0};
    return folder / ("sessions-" + std::to_string(next++) + ".json");
}

service::ServiceEnvironment quiet_environment(const std::string& lan_ip) {
    auto environment = service::ServiceEnvironment::system();
    // Captured by value, because the function outlives the argument.
    environment.find_lan_ip = [lan_ip] { return std::optional<std::string>(lan_ip); };
    environment.list_lan_addresses = [] { return std::vector<service::LanCandidate>{}; };
    environment.watch_addresses = nullptr;
    environment.keep_awake = nullptr;
    environment.firewall = {};
    environment.notices = {};
    environment.disk_failing = nullptr;
    environment.listen_address = "127.0.0.1";
    environment.listen_port = 0;
    environment.sessions_file = throwaway_sessions_file();
    return environment;
}

}  // namespace vantrel::testing

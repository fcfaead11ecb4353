#include "support/quiet_environment.h"

namespace vantrel::testing {

service::ServiceEnvironment quiet_environment(const std::string& lan_ip) {
    auto environment = service::ServiceEnvironment::system();
    environment.find_lan_ip = [lan_ip] { return std::optional<std::string>(lan_ip); };
    environment.list_lan_addresses = [] { return std::vector<service::LanCandidate>{}; };
    environment.watch_addresses = nullptr;
    environment.keep_awake = nullptr;
    environment.firewall = {};
    environment.notices = {};
    environment.disk_failing = nullptr;
    environment.listen_address = "127.0.0.1";
    environment.listen_port = 0;
    return environment;
}

}  // namespace vantrel::testing

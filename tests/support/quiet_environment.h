// A service environment for tests that start a real service without the
// machine's outside world: `lan_ip` as the LAN address, no address watch,
// keep-awake, firewall, interface list, notices or disk health, listening on 127.0.0.1 at a port
// the system picks. Test threads only.
#pragma once

#include <filesystem>
#include <string>

#include "service/service_state.h"

namespace vantrel::testing {

service::ServiceEnvironment quiet_environment(const std::string& lan_ip = "127.0.0.1");

// A history file of backup sessions in a folder of this test process,
// removed when it ends, so that no test writes into the person's state
// folder. Each call names a new file.
std::filesystem::path throwaway_sessions_file();

}  // namespace vantrel::testing

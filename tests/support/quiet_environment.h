// A service environment for tests that start a real service without the
// machine's outside world: `lan_ip` as the LAN address, no address watch,
// keep-awake, firewall, interface list, notices or disk health, listening on 127.0.0.1 at a port
// the system picks. Test threads only.
#pragma once

#include <string>

#include "service/service_state.h"

namespace vantrel::testing {

service::ServiceEnvironment quiet_environment(const std::string& lan_ip = "127.0.0.1");

}  // namespace vantrel::testing

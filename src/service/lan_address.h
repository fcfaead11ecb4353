// Chooses the LAN address shown to the phone: the first private IPv4 address
// of the machine (10/8, 172.16/12, 192.168/16). Pure selection plus the
// lookup over the real interfaces. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_interfaces.h"

namespace vantrel::service {

bool is_private_ipv4(std::uint32_t ipv4);

// The first private address in `addresses` (loopback and link-local are
// never private), else none.
std::optional<std::string> choose_lan_ip(const std::vector<platform::InterfaceAddress>& addresses);

// choose_lan_ip over this machine's interfaces (none when they cannot be listed).
std::optional<std::string> get_lan_ip();

}  // namespace vantrel::service

// The IPv4 addresses of this machine's network interfaces, in the order the
// system lists them, with each interface's name and kind. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/interface_kind.h"

namespace vantrel::platform {

struct InterfaceAddress {
    std::uint32_t ipv4 = 0;  // host byte order
    bool loopback_interface = false;
    std::string interface_name;
    InterfaceKind kind = InterfaceKind::other;
};

// All IPv4 interface addresses in system order (IPv6 left out).
Result<std::vector<InterfaceAddress>> list_ipv4_addresses();

// Dotted-decimal text of a host-order IPv4 address.
std::string ipv4_text(std::uint32_t ipv4);

}  // namespace vantrel::platform

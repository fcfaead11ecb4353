// Chooses the LAN address shown to the phone among this machine's private
// IPv4 addresses (10/8, 172.16/12, 192.168/16): an address on a physical
// adapter (Wi-Fi, Ethernet) before one on an interface of unknown kind,
// and both before a virtual bridge, a container or VM network or a tunnel;
// system order within each rank. Pure selection plus the lookup over the
// real interfaces. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_interfaces.h"

namespace vantrel::service {

bool is_private_ipv4(std::uint32_t ipv4);

// One private address the phone might reach, with where it lives.
struct LanCandidate {
    std::string address;  // dotted decimal
    std::string interface_name;
    platform::InterfaceKind kind = platform::InterfaceKind::other;

    bool operator==(const LanCandidate&) const = default;
};

// Every private address in `addresses` (loopback and link-local are never
// private), the preferred first.
std::vector<LanCandidate> lan_candidates(const std::vector<platform::InterfaceAddress>& addresses);

// The preferred private address in `addresses`, else none.
std::optional<std::string> choose_lan_ip(const std::vector<platform::InterfaceAddress>& addresses);

// lan_candidates and choose_lan_ip over this machine's interfaces (nothing
// when they cannot be listed).
std::vector<LanCandidate> get_lan_candidates();
std::optional<std::string> get_lan_ip();

}  // namespace vantrel::service

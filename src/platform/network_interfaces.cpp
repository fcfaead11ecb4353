/*
 * Copies the system's interface list into plain values, keeping the IPv4 entries, and formats such
 * addresses as text. Both functions use host byte order, so an address from the list can go
 * straight to the formatter.
 */
#include "platform/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "common/errno_error.h"

namespace vantrel::platform {

Result<std::vector<InterfaceAddress>> list_ipv4_addresses() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return errno_error(errno);
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);

    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test has to precede the
        // family test and the cast below.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        addresses.push_back({ntohl(ipv4->sin_addr.s_addr), (entry->ifa_flags & IFF_LOOPBACK) != 0, name,
                             classify_interface(name)});
    }
    return addresses;
}

std::string ipv4_text(std::uint32_t ipv4) {
    return fmt::format("{}.{}.{}.{}", ipv4 >> 24, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
}

}  // namespace vantrel::platform

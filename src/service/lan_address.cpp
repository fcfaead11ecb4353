#include "service/lan_address.h"

namespace vantrel::service {

bool is_private_ipv4(std::uint32_t ipv4) {
    const std::uint32_t first = ipv4 >> 24;
    const std::uint32_t second = (ipv4 >> 16) & 0xFF;
    return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

std::optional<std::string> choose_lan_ip(const std::vector<platform::InterfaceAddress>& addresses) {
    for (const auto& address : addresses) {
        if (is_private_ipv4(address.ipv4)) return platform::ipv4_text(address.ipv4);
    }
    // The primary local address is one of the listed addresses on this
    // platform, so a second look at it could not find a private one.
    return std::nullopt;
}

std::optional<std::string> get_lan_ip() {
    auto addresses = platform::list_ipv4_addresses();
    if (!addresses) return std::nullopt;
    return choose_lan_ip(*addresses);
}

}  // namespace vantrel::service

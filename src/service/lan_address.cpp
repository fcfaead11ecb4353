/*
 * Filters interface addresses down to the private ranges and orders them by how likely a phone can
 * reach them. The choosing functions work on a list passed in, and the get_ functions feed them
 * this machine's interfaces.
 */
#include "service/lan_address.h"

#include <algorithm>

namespace vantrel::service {

namespace {

// Lower is preferred.
int rank(platform::InterfaceKind kind) {
    if (platform::is_physical(kind)) return 0;
    if (platform::is_virtual(kind)) return 2;
    return 1;
}

}  // namespace

bool is_private_ipv4(std::uint32_t ipv4) {
    const std::uint32_t first = ipv4 >> 24;
    const std::uint32_t second = (ipv4 >> 16) & 0xFF;
    return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

std::vector<LanCandidate> lan_candidates(const std::vector<platform::InterfaceAddress>& addresses) {
    std::vector<LanCandidate> candidates;
    for (const auto& address : addresses) {
        if (!is_private_ipv4(address.ipv4)) continue;
        candidates.push_back({platform::ipv4_text(address.ipv4), address.interface_name, address.kind});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const LanCandidate& a, const LanCandidate& b) { return rank(a.kind) < rank(b.kind); });
    return candidates;
}

std::optional<std::string> choose_lan_ip(const std::vector<platform::InterfaceAddress>& addresses) {
    auto candidates = lan_candidates(addresses);
    // The primary local address is one of the listed addresses on this
    // platform, so a second look at it could not find a private one.
    if (candidates.empty()) return std::nullopt;
    return std::move(candidates.front().address);
}

std::vector<LanCandidate> get_lan_candidates() {
    auto addresses = platform::list_ipv4_addresses();
    if (!addresses) return {};
    return lan_candidates(*addresses);
}

std::optional<std::string> get_lan_ip() {
    auto candidates = get_lan_candidates();
    if (candidates.empty()) return std::nullopt;
    return std::move(candidates.front().address);
}

}  // namespace vantrel::service

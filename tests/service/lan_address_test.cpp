/*
 * Checks how the LAN address is picked from the machine's IPv4 addresses. Most cases are tables of
 * made-up interfaces passed to choose_lan_ip and lan_candidates, which need no network; the last
 * test reads the real machine. The choice must agree with the head of the candidate list, and
 * addresses outside the private ranges are left out of both.
 */
#include "service/lan_address.h"

#include <gtest/gtest.h>

namespace vantrel::service {
namespace {

// Packs four octets with the first one highest, so ip(192, 168, 1, 2) is 0xC0A80102. Each part
// must be at most 255, or it spills into its neighbour. The unsigned type matters, as shifting 192
// left by 24 would overflow a signed 32-bit int.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// An address of an interface whose kind is not known, as most tests need.
platform::InterfaceAddress at(std::uint32_t ipv4, bool loopback) {
    platform::InterfaceAddress address;
    address.ipv4 = ipv4;
    address.loopback_interface = loopback;
    return address;
}

TEST(LanAddress, ChoosesTheFirstPrivateAddressInSystemOrder) {
    using platform::InterfaceAddress;
    const struct {
        std::string_view name;
        std::vector<InterfaceAddress> addresses;
        std::optional<std::string> chosen;
    } cases[] = {
        {"nothing", {}, std::nullopt},
        {"loopback only", {at(ip(127, 0, 0, 1), true)}, std::nullopt},
        {"link-local and public", {at(ip(169, 254, 3, 4), false), at(ip(8, 8, 8, 8), false)}, std::nullopt},
        {"172.15 is public", {at(ip(172, 15, 0, 1), false)}, std::nullopt},
        {"172.32 is public", {at(ip(172, 32, 0, 1), false)}, std::nullopt},
        {"172.16 is private", {at(ip(172, 16, 0, 1), false)}, "172.16.0.1"},
        {"172.31 is private", {at(ip(172, 31, 255, 254), false)}, "172.31.255.254"},
        {"10 before 192.168", {at(ip(127, 0, 0, 1), true), at(ip(10, 0, 0, 5), false), at(ip(192, 168, 1, 2), false)}, "10.0.0.5"},
        {"192.168 before 10", {at(ip(192, 168, 1, 2), false), at(ip(10, 0, 0, 5), false)}, "192.168.1.2"},
        {"public then private", {at(ip(8, 8, 8, 8), false), at(ip(192, 168, 0, 9), false)}, "192.168.0.9"},
        {"192.169 is public", {at(ip(192, 169, 0, 1), false)}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_lan_ip(c.addresses), c.chosen) << c.name;
}

// Candidates fall into three groups: Wi-Fi and Ethernet, then unknown kinds, then bridges, tunnels
// and containers. Within a group the system's order stays, so docker, wired, wifi becomes wired,
// wifi, docker. Virtual adapters are moved back, not dropped, so a machine with nothing else still
// gets an address.
TEST(LanAddress, PrefersAPhysicalAdapterOverBridgesContainersAndTunnels) {
    using platform::InterfaceAddress;
    using platform::InterfaceKind;
    const InterfaceAddress docker{ip(172, 17, 0, 1), false, "docker0", InterfaceKind::bridge};
    const InterfaceAddress libvirt{ip(192, 168, 122, 1), false, "virbr0", InterfaceKind::bridge};
    const InterfaceAddress vpn{ip(10, 8, 0, 2), false, "tun0", InterfaceKind::tunnel};
    const InterfaceAddress veth{ip(10, 88, 0, 1), false, "veth1", InterfaceKind::container_or_vm};
    const InterfaceAddress unknown{ip(10, 1, 2, 3), false, "eth9", InterfaceKind::other};
    const InterfaceAddress wifi{ip(192, 168, 1, 20), false, "wlan0", InterfaceKind::wifi};
    const InterfaceAddress wired{ip(10, 0, 0, 5), false, "enp3s0", InterfaceKind::ethernet};
    // A physical adapter with a public address: being private is required first, and the kind only
    // orders what remains.
    const InterfaceAddress public_wifi{ip(8, 8, 8, 8), false, "wlan1", InterfaceKind::wifi};
    const struct {
        std::string_view name;
        std::vector<InterfaceAddress> addresses;
        std::vector<std::string> candidates;
    } cases[] = {
        {"docker listed before Wi-Fi", {docker, wifi}, {"192.168.1.20", "172.17.0.1"}},
        {"libvirt, VPN and container before Ethernet", {libvirt, vpn, veth, wired},
         {"10.0.0.5", "192.168.122.1", "10.8.0.2", "10.88.0.1"}},
        {"two physical keep system order", {docker, wired, wifi}, {"10.0.0.5", "192.168.1.20", "172.17.0.1"}},
        {"unknown kind before virtual, after physical", {docker, unknown, wifi},
         {"192.168.1.20", "10.1.2.3", "172.17.0.1"}},
        {"only virtual: the first of them", {vpn, docker}, {"10.8.0.2", "172.17.0.1"}},
        {"a public address on Wi-Fi is no candidate", {public_wifi, docker}, {"172.17.0.1"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> listed;
        for (const auto& candidate : lan_candidates(c.addresses)) listed.push_back(candidate.address);
        EXPECT_EQ(listed, c.candidates) << c.name;
        // Reads the first expected candidate, so a row added here must expect at least one.
        EXPECT_EQ(choose_lan_ip(c.addresses), c.candidates.front()) << c.name;
    }
    const auto listed = lan_candidates({docker, wifi});
    // Compares the whole candidate, so the interface name and kind must survive the reordering
    // together with the address.
    EXPECT_EQ(listed.front(), (LanCandidate{"192.168.1.20", "wlan0", InterfaceKind::wifi}));
}

TEST(LanAddress, ListsThisMachinesLoopback) {
    auto addresses = platform::list_ipv4_addresses();
    ASSERT_TRUE(addresses.ok());
    bool loopback = false;
    for (const auto& address : *addresses) loopback |= address.ipv4 == ip(127, 0, 0, 1) && address.loopback_interface;
    EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace vantrel::service

#include "service/lan_address.h"

#include <gtest/gtest.h>

namespace vantrel::service {
namespace {

constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

TEST(LanAddress, ChoosesTheFirstPrivateAddressInSystemOrder) {
    using platform::InterfaceAddress;
    const struct {
        std::string_view name;
        std::vector<InterfaceAddress> addresses;
        std::optional<std::string> chosen;
    } cases[] = {
        {"nothing", {}, std::nullopt},
        {"loopback only", {{ip(127, 0, 0, 1), true}}, std::nullopt},
        {"link-local and public", {{ip(169, 254, 3, 4), false}, {ip(8, 8, 8, 8), false}}, std::nullopt},
        {"172.15 is public", {{ip(172, 15, 0, 1), false}}, std::nullopt},
        {"172.32 is public", {{ip(172, 32, 0, 1), false}}, std::nullopt},
        {"172.16 is private", {{ip(172, 16, 0, 1), false}}, "172.16.0.1"},
        {"172.31 is private", {{ip(172, 31, 255, 254), false}}, "172.31.255.254"},
        {"10 before 192.168", {{ip(127, 0, 0, 1), true}, {ip(10, 0, 0, 5), false}, {ip(192, 168, 1, 2), false}}, "10.0.0.5"},
        {"192.168 before 10", {{ip(192, 168, 1, 2), false}, {ip(10, 0, 0, 5), false}}, "192.168.1.2"},
        {"public then private", {{ip(8, 8, 8, 8), false}, {ip(192, 168, 0, 9), false}}, "192.168.0.9"},
        {"192.169 is public", {{ip(192, 169, 0, 1), false}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_lan_ip(c.addresses), c.chosen) << c.name;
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

/*
 * Builds a small imitation of the kernel's network directory, one folder per interface, and checks
 * the kind that is read from it. The entries inside a folder are tried as evidence together with
 * the interface's name, and the kind then decides between physical and virtual. For example,
 * "docker0" with a bridge entry is a bridge, while "br-5f2a" with no entries is classed by its
 * name.
 */
#include "platform/interface_kind.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;

TEST(InterfaceKind, PhysicalAdaptersAsTheKernelShowsThemAndVirtualOnesByBridgeTunOrName) {
    testing::TempDir sysfs;
    const struct {
        const char* name;
        std::vector<const char*> entries;  // under /sys/class/net/<name>
        InterfaceKind kind;
    } cases[] = {
        {"wlp2s0", {"device", "phy80211"}, InterfaceKind::wifi},
        {"wlan0", {"device", "wireless"}, InterfaceKind::wifi},
        {"enp3s0", {"device"}, InterfaceKind::ethernet},
        {"docker0", {"bridge"}, InterfaceKind::bridge},
        {"lanbr", {"bridge"}, InterfaceKind::bridge},
        {"myvpn", {"tun_flags"}, InterfaceKind::tunnel},
        {"wg0", {}, InterfaceKind::tunnel},
        {"tailscale0", {}, InterfaceKind::tunnel},
        {"veth12ab", {}, InterfaceKind::container_or_vm},
        {"virbr0-nic", {}, InterfaceKind::container_or_vm},
        {"br-5f2a", {}, InterfaceKind::container_or_vm},
        {"vboxnet0", {}, InterfaceKind::container_or_vm},
        {"eth9", {}, InterfaceKind::other},
        // A renamed adapter with a device behind it stays physical whatever its name.
        {"docker-uplink", {"device"}, InterfaceKind::ethernet},
    };
    for (const auto& c : cases) {
        // The folder is made even for a row without entries, so "wg0" is an interface that exists
        // but shows nothing except its name.
        fs::create_directories(sysfs / c.name);
        // The entries are empty files, so their presence is all that can count, not their content.
        for (const char* entry : c.entries) testing::write_file(sysfs / c.name / entry, "");
        EXPECT_EQ(classify_interface(c.name, sysfs.path()), c.kind) << c.name;
    }
    EXPECT_TRUE(is_physical(InterfaceKind::wifi) && is_physical(InterfaceKind::ethernet));
    // The two predicates are not opposites: the kind other answers false to both, so a caller
    // cannot take "not physical" to mean virtual.
    EXPECT_FALSE(is_physical(InterfaceKind::other) || is_virtual(InterfaceKind::other));
    EXPECT_TRUE(is_virtual(InterfaceKind::bridge) && is_virtual(InterfaceKind::container_or_vm) &&
                is_virtual(InterfaceKind::tunnel));
}

TEST(InterfaceKind, LoopbackOnThisMachineIsNoPhysicalAdapter) {
    // No directory is passed, so this call reads the real system's interfaces instead of the
    // imitation.
    EXPECT_FALSE(is_physical(classify_interface("lo")));
}

}  // namespace
}  // namespace vantrel::platform

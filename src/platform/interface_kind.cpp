/*
 * Sorts a network interface into a kind from the entries in its sysfs folder and, where those say
 * nothing, from its name. classify_interface() takes the first test that matches, so the order of
 * its tests is part of the result. The other public functions only map the kind it returns.
 */
#include "platform/interface_kind.h"

#include <array>

namespace vantrel::platform {

namespace fs = std::filesystem;

namespace {

// The error_code form does not throw; an entry that cannot be examined counts as absent.
bool has_entry(const fs::path& interface_folder, std::string_view entry) {
    std::error_code ec;
    return fs::exists(interface_folder / entry, ec);
}

bool starts_with_any(std::string_view name, const auto& prefixes) {
    for (const std::string_view prefix : prefixes) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

// Names that container, virtual machine and VPN software gives the
// interfaces it creates; checked after sysfs, which knows bridges and tun.
constexpr std::array<std::string_view, 16> container_or_vm_prefixes = {
    "docker", "br-",  "virbr", "veth",    "vnet",      "vboxnet", "vmnet", "lxcbr",
    "lxdbr",  "cni",  "podman", "flannel", "cali",      "weave",   "kube",  "incusbr"};
constexpr std::array<std::string_view, 9> tunnel_prefixes = {"tun", "tap",     "wg",    "ppp",  "tailscale",
                                                             "zt",  "nordlynx", "ipsec", "vpn"};

}  // namespace

InterfaceKind classify_interface(std::string_view name, const fs::path& sysfs_net) {
    const fs::path folder = sysfs_net / name;
    // Comes first so that a real adapter stays physical even if it was renamed to something like
    // "tun0".
    if (has_entry(folder, "device")) {
        return has_entry(folder, "wireless") || has_entry(folder, "phy80211") ? InterfaceKind::wifi
                                                                              : InterfaceKind::ethernet;
    }
    // Looks at sysfs before names: a docker0 that is a bridge becomes `bridge`, while veth1 falls
    // through to its prefix.
    if (has_entry(folder, "bridge")) return InterfaceKind::bridge;
    if (has_entry(folder, "tun_flags") || starts_with_any(name, tunnel_prefixes)) return InterfaceKind::tunnel;
    if (starts_with_any(name, container_or_vm_prefixes)) return InterfaceKind::container_or_vm;
    return InterfaceKind::other;
}

bool is_physical(InterfaceKind kind) { return kind == InterfaceKind::wifi || kind == InterfaceKind::ethernet; }

// `other` is neither physical nor virtual, so this is not the opposite of is_physical().
bool is_virtual(InterfaceKind kind) {
    return kind == InterfaceKind::bridge || kind == InterfaceKind::container_or_vm || kind == InterfaceKind::tunnel;
}

std::string_view kind_key(InterfaceKind kind) {
    switch (kind) {
        case InterfaceKind::wifi: return "wifi";
        case InterfaceKind::ethernet: return "ethernet";
        case InterfaceKind::bridge: return "bridge";
        // The key differs from the enumerator's name here.
        case InterfaceKind::container_or_vm: return "virtual";
        case InterfaceKind::tunnel: return "tunnel";
        case InterfaceKind::other: return "other";
    }
    // Reached only by a value outside the enumerators.
    return "other";
}

}  // namespace vantrel::platform

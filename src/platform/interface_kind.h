// What kind of network interface a name stands for, as the kernel reports it
// under /sys/class/net: a physical adapter (Wi-Fi or Ethernet), or a virtual
// one (a bridge, a container or virtual machine network, a tunnel or VPN).
// Reads the file system only; any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantrel::platform {

enum class InterfaceKind { wifi, ethernet, bridge, container_or_vm, tunnel, other };

// Physical: the kernel shows a device behind it ("device"); Wi-Fi when it is
// also wireless. Virtual: a bridge ("bridge"), a tun/tap device
// ("tun_flags"), or a name that container, VM and VPN software gives its
// interfaces (docker0, virbr0, veth…, wg0, tailscale0…). Anything else is
// `other`. `sysfs_net` is the folder that holds one entry per interface.
InterfaceKind classify_interface(std::string_view name,
                                 const std::filesystem::path& sysfs_net = "/sys/class/net");

bool is_physical(InterfaceKind kind);
bool is_virtual(InterfaceKind kind);

// The kind's key in the window's JSON: "wifi", "ethernet", "bridge",
// "virtual", "tunnel" or "other".
std::string_view kind_key(InterfaceKind kind);

}  // namespace vantrel::platform

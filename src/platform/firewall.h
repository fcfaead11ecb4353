// Whether this machine's firewall lets the phone in on a TCP port, and the
// request to let it in. firewalld is asked over the system D-Bus (the zone of
// the interface, that zone's ports and services); ufw only as far as a
// program without privileges can see it: whether it is switched on.
// Blocking calls; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace vantrel::platform {

// What firewalld says of one interface's zone.
struct FirewalldZone {
    std::string zone;  // the interface's zone, or the default zone when it has none
    bool port_open = false;  // the port, a range holding it, or a service that includes it
};

// Asks firewalld (DBUS_SYSTEM_BUS_ADDRESS is honoured) about `port`/tcp in
// the zone of `interface_name`. Fails when there is no system bus or
// firewalld does not run there, with the bus's own error text.
Result<FirewalldZone> query_firewalld(const std::string& interface_name, std::uint16_t port);

// Asks firewalld to open `port`/tcp in `zone`, in the running firewall and
// in its permanent configuration. polkit may ask the person for a password
// meanwhile; fails with firewalld's or polkit's text when refused.
Status open_firewalld_port(const std::string& zone, std::uint16_t port);

// True when ufw's configuration says it is switched on ("ENABLED=yes" in
// `config`); false when it says otherwise or cannot be read.
bool ufw_enabled(const std::filesystem::path& config = "/etc/ufw/ufw.conf");

// True when a firewalld port entry ("5100", "5000-5200") with protocol
// `protocol` covers `port`/tcp.
bool port_entry_covers(const std::string& entry, const std::string& protocol, std::uint16_t port);

}  // namespace vantrel::platform

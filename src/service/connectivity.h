// Whether the phone can reach the service, and the window's commands about
// it: the private addresses to choose from, the address picked, what the
// firewall says of the service's port on the interface that carries that
// address and the request to open it; the address followed while the
// machine's addresses change; the backup folder around a folder that is
// part of one. Failures are the texts shown to the person. Any thread; the
// firewall calls block for as long as D-Bus (and polkit) take.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_arguments.h"
#include "common/result.h"
#include "service/service_state.h"

namespace vantrel::service {

struct FirewallFindings {
    enum class Firewalld { absent, open, blocked };
    std::string interface_name;  // that carries the shown address
    Firewalld firewalld = Firewalld::absent;
    std::string zone;  // firewalld's zone for that interface
    bool ufw_enabled = false;
};

FirewallFindings check_firewall(const ServiceState& state);

// {"lan_ip", "addresses": [{"address", "interface", "kind"}] (preferred
// first), "firewall": {"interface", "firewalld": "open" | "blocked" | null,
// "zone", "ufw_enabled", "ufw_command"}}; firewall is null while the service
// is not running.
nlohmann::ordered_json get_connectivity(const ServiceState& state);

// The findings as lines for the log and the terminal; none when nothing blocks.
std::vector<std::string> describe_firewall(const FirewallFindings& findings, std::uint16_t port);

// Logs the firewall's findings for the shown address (after a start, an
// address change, an opening).
void log_firewall_findings(const ServiceState& state);

// Starts following the machine's addresses (a running service). A watch that
// cannot start is logged; the address then stays as chosen. When the shown
// address moves to an interface where firewalld keeps the port closed, the
// person is told (NoticeKind::firewall_blocked).
void follow_address_changes(ServiceState& state);

// The command by which the person picks the shown address among the
// candidates ("address"); the status, or why the address cannot be used.
Result<nlohmann::ordered_json> choose_lan_ip_command(ServiceState& state, const JsonArguments& arguments);

// The command that asks firewalld to let the port in on the shown address's
// zone; the connectivity after it, or why it could not.
Result<nlohmann::ordered_json> open_firewall_port_command(ServiceState& state);

// The command sent by the page to learn which folder to offer in place of a
// refused one: the backup folder around "path", or null.
nlohmann::ordered_json find_backup_folder_around(const JsonArguments& arguments);

inline constexpr std::string_view ufw_allow_command_prefix = "sudo ufw allow ";

}  // namespace vantrel::service

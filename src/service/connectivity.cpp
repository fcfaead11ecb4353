/*
 * Finds out which interface carries the address shown to the phone and whether a firewall there
 * keeps the service's port closed, and reports it as JSON, log lines or a notice. The system is
 * reached through hooks in the state's environment, several of which may be unset; the code then
 * goes on with less knowledge. The usual path runs from the candidate list to the interface name,
 * from there to the firewall findings, and then to one of the outputs. The shown address lives in
 * ServiceState, so it has to be updated before the firewall is checked for it.
 */
#include "service/connectivity.h"

#include <fmt/format.h>

#include <algorithm>

#include "catalogue/enclosing_folder.h"
#include "common/unicode.h"
#include "logging/log.h"
#include "service/commands.h"

namespace vantrel::service {

using logging::Target;

namespace {

// Without the hook the list is empty: choose_lan_ip_command then refuses whatever address it is
// given, and no interface is found to ask firewalld about.
std::vector<LanCandidate> list_candidates(const ServiceState& state) {
    return state.environment().list_lan_addresses ? state.environment().list_lan_addresses()
                                                   : std::vector<LanCandidate>{};
}

// Gives an empty name when there is no address or no candidate has it any more; check_firewall_on
// takes that as a reason not to ask firewalld.
std::string interface_of(const std::vector<LanCandidate>& candidates, const std::optional<std::string>& address) {
    for (const auto& candidate : candidates) {
        if (address && candidate.address == *address) return candidate.interface_name;
    }
    return {};
}

// The two firewalls are looked at independently. An unset hook, an empty interface name or a
// failed query all leave firewalld at absent with an empty zone, so absent also covers "could not
// be asked".
FirewallFindings check_firewall_on(const ServiceState& state, const std::string& interface_name) {
    const FirewallProbe& probe = state.environment().firewall;
    const std::uint16_t port = state.environment().listen_port;
    FirewallFindings findings;
    findings.interface_name = interface_name;
    if (probe.query_firewalld && !interface_name.empty()) {
        if (auto zone = probe.query_firewalld(interface_name, port)) {
            findings.firewalld = zone->port_open ? FirewallFindings::Firewalld::open
                                                 : FirewallFindings::Firewalld::blocked;
            findings.zone = zone->zone;
        } else {
            // Mostly: no firewalld on this machine.
            logging::debug(Target::lib, "firewalld 未能查询: {}", zone.error().message);
        }
    }
    findings.ufw_enabled = probe.ufw_enabled && probe.ufw_enabled();
    return findings;
}

// Declared ahead because log_firewall_findings calls it before its definition. The unnamed
// namespace reopened below is the same one, so both name one function.
void log_findings(const FirewallFindings& findings, std::uint16_t port);

// Port 8080, for example, gives "sudo ufw allow 8080/tcp".
std::string ufw_command(std::uint16_t port) { return fmt::format("{}{}/tcp", ufw_allow_command_prefix, port); }

// The ufw command is included even when ufw is off, so ufw_enabled has to be read to know whether
// it matters.
nlohmann::ordered_json firewall_json(const FirewallFindings& findings, std::uint16_t port) {
    nlohmann::ordered_json json;
    json["interface"] = findings.interface_name;
    switch (findings.firewalld) {
        case FirewallFindings::Firewalld::absent: json["firewalld"] = nullptr; break;
        case FirewallFindings::Firewalld::open: json["firewalld"] = "open"; break;
        case FirewallFindings::Firewalld::blocked: json["firewalld"] = "blocked"; break;
    }
    json["zone"] = findings.zone;
    json["ufw_enabled"] = findings.ufw_enabled;
    json["ufw_command"] = ufw_command(port);
    return json;
}

}  // namespace

// The address is compared with a list read now, since the one the person picked from may be out of
// date. An address no longer listed is refused and the earlier choice stays.
Result<nlohmann::ordered_json> choose_lan_ip_command(ServiceState& state, const JsonArguments& arguments) {
    const auto address = arguments.text("address");
    if (!address) return address.error();
    const auto& text = *address;
    const auto candidates = list_candidates(state);
    if (!std::ranges::any_of(candidates, [&](const LanCandidate& c) { return c.address == text; })) {
        return Error{"所选地址已不在本机的局域网地址中：" + text};
    }
    state.choose_lan_ip(text);
    logging::info(Target::lib, "选择局域网地址: {}", text);
    // Has to follow choose_lan_ip: the check reads the shown address from the state, and the new
    // one may sit on another interface with another zone.
    if (state.running()) log_firewall_findings(state);
    return to_json(current_status(state));
}

// Acts only when firewalld reports the port blocked; otherwise the connectivity is answered with
// nothing opened. An enabled ufw is not changed from here, as the person only gets its command.
// The zone comes from a check made now, not from the page.
Result<nlohmann::ordered_json> open_firewall_port_command(ServiceState& state) {
    const auto findings = check_firewall(state);
    if (findings.firewalld != FirewallFindings::Firewalld::blocked) return get_connectivity(state);
    const auto& open = state.environment().firewall.open_firewalld_port;
    const std::uint16_t port = state.environment().listen_port;
    logging::info(Target::lib, "请求 firewalld 在区域 {} 放行 {}/tcp", findings.zone, port);
    if (!open) return Error{"无法请求 firewalld 放行端口"};
    if (auto opened = open(findings.zone, port); !opened) {
        logging::warn(Target::lib, "firewalld 放行 {}/tcp 失败: {}", port, opened.error().message);
        return Error{fmt::format("防火墙未能放行 {}/tcp: {}", port, opened.error().message)};
    }
    // Checks again, because the findings above date from before the port was opened.
    log_firewall_findings(state);
    return get_connectivity(state);
}

FirewallFindings check_firewall(const ServiceState& state) {
    return check_firewall_on(state, interface_of(list_candidates(state), state.running_and_lan_ip().second));
}

nlohmann::ordered_json get_connectivity(const ServiceState& state) {
    const auto candidates = list_candidates(state);
    const auto [running, lan_ip] = state.running_and_lan_ip();
    nlohmann::ordered_json json;
    json["lan_ip"] = lan_ip ? nlohmann::ordered_json(*lan_ip) : nlohmann::ordered_json(nullptr);
    // Made an array at once, so that a machine without candidates gives [] and not null.
    json["addresses"] = nlohmann::ordered_json::array();
    for (const auto& candidate : candidates) {
        json["addresses"].push_back({{"address", candidate.address},
                                     {"interface", to_valid_utf8(candidate.interface_name)},
                                     {"kind", platform::kind_key(candidate.kind)}});
    }
    // The firewall is asked only while the service runs. The candidates read above are used again,
    // so the interface is looked up in the same list the page receives.
    if (running) {
        json["firewall"] = firewall_json(check_firewall_on(state, interface_of(candidates, lan_ip)),
                                         state.environment().listen_port);
    } else {
        json["firewall"] = nullptr;
    }
    return json;
}

// Each firewall adds its own line, so the result has zero, one or two. For firewalld the command
// adds the port twice, since a change with --permanent does not touch the running rules and one
// without it is lost at a reload.
std::vector<std::string> describe_firewall(const FirewallFindings& findings, std::uint16_t port) {
    std::vector<std::string> lines;
    if (findings.firewalld == FirewallFindings::Firewalld::blocked) {
        lines.push_back(fmt::format("防火墙 firewalld 的区域 {}（网卡 {}）未放行 {}/tcp，手机无法连接。放行命令: "
                                    "sudo firewall-cmd --zone={} --add-port={}/tcp && sudo firewall-cmd "
                                    "--permanent --zone={} --add-port={}/tcp",
                                    findings.zone, findings.interface_name, port, findings.zone, port,
                                    findings.zone, port));
    }
    if (findings.ufw_enabled) {
        lines.push_back(fmt::format("ufw 防火墙已启用，若手机无法连接，请放行端口: {}", ufw_command(port)));
    }
    return lines;
}

void log_firewall_findings(const ServiceState& state) { log_findings(check_firewall(state), state.environment().listen_port); }

namespace {

// An open port is logged as information and each line of describe_firewall as a warning; with
// firewalld absent and ufw off nothing is logged.
void log_findings(const FirewallFindings& findings, std::uint16_t port) {
    if (findings.firewalld == FirewallFindings::Firewalld::open) {
        logging::info(Target::lib, "防火墙 firewalld 的区域 {} 已放行 {}/tcp", findings.zone, port);
    }
    for (const auto& line : describe_firewall(findings, port)) logging::warn(Target::lib, "{}", line);
}

}  // namespace

void follow_address_changes(ServiceState& state) {
    const auto& watch = state.environment().watch_addresses;
    if (!watch) return;
    // The callback keeps a reference to the state, which must therefore outlive the watch. It acts
    // only when follow_lan_candidates reports a new address, so other network changes pass without
    // a log line or a firewall check.
    auto started = watch([&state] {
        if (auto changed = state.follow_lan_candidates(list_candidates(state))) {
            logging::info(Target::lib, "局域网地址已变为: {}", *changed);
            const auto findings = check_firewall(state);
            const std::uint16_t port = state.environment().listen_port;
            log_findings(findings, port);
            // Nobody may be at the window to read the log: the person is told.
            if (findings.firewalld == FirewallFindings::Firewalld::blocked) {
                state.notices().tell(firewall_blocked_notice(findings.interface_name, findings.zone, port));
            }
        }
    });
    if (!started) {
        logging::warn(Target::lib, "无法跟踪网络地址变化（不影响服务）: {}", started.error().message);
        return;
    }
    // The watch is handed to the state, as it would otherwise end its life with this function.
    state.hold_address_watch(std::move(*started));
}

// A missing "path" gives the same null as a folder with no backup folder around it, so the page
// sees no error from here.
nlohmann::ordered_json find_backup_folder_around(const JsonArguments& arguments) {
    const auto path = arguments.text("path");
    if (!path) return nullptr;
    const auto backup_folder = catalogue::enclosing_backup_folder(*path);
    if (!backup_folder) return nullptr;
    return to_valid_utf8(backup_folder->native());
}

}  // namespace vantrel::service

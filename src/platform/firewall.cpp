/*
 * Asks firewalld over the system bus whether a port is open, asks it to open one, and reads ufw's
 * switch from a text file. query_firewalld turns the interface into a zone, then searches that
 * zone's own ports and after them the ports of its services, stopping at the first match.
 * open_firewalld_port changes the running firewall first and the stored zone second. Both open
 * their own bus connection and send their requests through call(), which passes the reply to a
 * reader that returns an sd-bus code, negative on failure. No state is kept between calls.
 */
#include "platform/firewall.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <string_view>
#include <vector>

#include "common/errno_error.h"
#include "platform/system_bus.h"

namespace vantrel::platform {

namespace {

// firewalld_name is both the bus name that call() addresses and the main interface of the object
// at firewalld_path. Calls on zone_interface act on the running firewall; the config names reach
// the permanent configuration, which is a separate set of objects.
constexpr const char* firewalld_name = "org.fedoraproject.FirewallD1";
constexpr const char* firewalld_path = "/org/fedoraproject/FirewallD1";
constexpr const char* zone_interface = "org.fedoraproject.FirewallD1.zone";
constexpr const char* config_path = "/org/fedoraproject/FirewallD1/config";
constexpr const char* config_interface = "org.fedoraproject.FirewallD1.config";
constexpr const char* config_zone_interface = "org.fedoraproject.FirewallD1.config.zone";

// Quotes are stripped along with blanks, so a quoted value compares equal to a bare one. The
// result is a view into `text` and must not outlive it; text made only of these characters gives
// an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\"'");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\"'");
    return text.substr(first, last - first + 1);
}

// The whole text must be digits: an empty text, "80x" or a number too large for 32 bits gives
// nothing. The upper limit of port numbers is not checked here.
std::optional<std::uint32_t> parse_port(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// How long a question may take, and an opening, during which polkit may be
// waiting for the person to type a password.
constexpr std::uint64_t query_timeout_us = 5'000'000;
constexpr std::uint64_t opening_timeout_us = 300'000'000;

// One method call whose reply is read by `read`; the bus's error on failure.
// It never starts firewalld: a firewall that is not running lets the phone in.
template <class Read, class... Arguments>
Status call(sd_bus* bus, std::uint64_t timeout_us, const char* path, const char* interface, const char* method,
            Read read, const char* signature, const Arguments&... arguments) {
    sd_bus_message* raw_call = nullptr;
    if (const int rc = sd_bus_message_new_method_call(bus, &raw_call, firewalld_name, path, interface, method); rc < 0) {
        return errno_error(-rc);
    }
    // The request is owned from here on, so the early returns below need no clean-up of their own.
    const BusMessage request(raw_call);
    if (const int rc = sd_bus_message_append(request.get(), signature, arguments...); rc < 0) return errno_error(-rc);
    if (const int rc = sd_bus_message_set_auto_start(request.get(), 0); rc < 0) return errno_error(-rc);

    BusError error;
    sd_bus_message* raw_reply = nullptr;
    const int rc = sd_bus_call(bus, request.get(), timeout_us, &error.value, &raw_reply);
    const BusMessage reply(raw_reply);
    if (rc < 0) return bus_failure(error, rc);
    // The reader runs while `reply` is still alive. Strings that sd-bus hands out point into the
    // message, so a reader has to copy what it wants to keep before it returns.
    if (const int read_rc = read(reply.get()); read_rc < 0) return errno_error(-read_rc);
    return {};
}

// Leaves `text` as it was when the read fails. The assignment copies the string out of the
// message.
int read_text(sd_bus_message* reply, std::string& text) {
    const char* value = nullptr;
    const int rc = sd_bus_message_read(reply, "s", &value);
    if (rc >= 0 && value != nullptr) text = value;
    return rc;
}

// Appends to `texts`. Unlike the single strings of sd_bus_message_read, this array and its strings
// belong to the caller, hence the two kinds of free below.
int read_texts(sd_bus_message* reply, std::vector<std::string>& texts) {
    char** values = nullptr;
    const int rc = sd_bus_message_read_strv(reply, &values);
    if (rc < 0) return rc;
    // An empty list may arrive as a null array, so the pointer is tested before it is followed.
    for (char** value = values; value != nullptr && *value != nullptr; ++value) {
        texts.emplace_back(*value);
        free(*value);  // NOLINT: sd-bus hands out malloc'ed strings
    }
    free(values);  // NOLINT
    return rc;
}

// getPorts: aas, each entry [port, protocol].
int read_port_lists(sd_bus_message* reply, std::vector<std::pair<std::string, std::string>>& ports) {
    // The container calls must mirror the signature: the outer array holds elements of type "as",
    // and each of those holds "s". sd-bus refuses to enter a container whose contents differ.
    int rc = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "as");
    if (rc < 0) return rc;
    for (;;) {
        std::vector<std::string> entry;
        rc = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "s");
        // Zero means the outer array has no more entries and a negative code is an error; both
        // leave the loop and are told apart after it.
        if (rc <= 0) break;
        const char* value = nullptr;
        while ((rc = sd_bus_message_read(reply, "s", &value)) > 0) entry.emplace_back(value);
        if (rc < 0) return rc;
        // sd-bus only leaves a container that has been read to its end, which the loop above has
        // done. Without this exit the next turn would look for an array inside the finished entry.
        if ((rc = sd_bus_message_exit_container(reply)) < 0) return rc;
        // An entry with fewer than two strings is dropped, and strings after the second are
        // ignored. For example ["5100", "tcp"] becomes the pair ("5100", "tcp").
        if (entry.size() >= 2) ports.emplace_back(entry[0], entry[1]);
    }
    if (rc < 0) return rc;
    return sd_bus_message_exit_container(reply);
}

// getServiceSettings2: a{sv}; the "ports" member is a(ss).
int read_service_ports(sd_bus_message* reply, std::vector<std::pair<std::string, std::string>>& ports) {
    int rc = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{sv}");
    if (rc < 0) return rc;
    // Each turn consumes one key with its value and leaves the dictionary entry again, so the
    // cursor stands at the next entry or at the end of the array.
    while ((rc = sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key = nullptr;
        if ((rc = sd_bus_message_read(reply, "s", &key)) < 0) return rc;
        if (std::string_view(key) == "ports") {
            // A "ports" value of another type than a(ss) makes the whole read fail instead of
            // counting as an empty list.
            if ((rc = sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, "a(ss)")) < 0) return rc;
            if ((rc = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ss)")) < 0) return rc;
            const char* port = nullptr;
            const char* protocol = nullptr;
            while ((rc = sd_bus_message_read(reply, "(ss)", &port, &protocol)) > 0) ports.emplace_back(port, protocol);
            if (rc < 0) return rc;
            // Two exits for two entries, innermost first: the array of pairs here, then the
            // variant around it. The dictionary entry is left further down, for this key and the
            // skipped ones alike.
            if ((rc = sd_bus_message_exit_container(reply)) < 0) return rc;
            if ((rc = sd_bus_message_exit_container(reply)) < 0) return rc;
        } else if ((rc = sd_bus_message_skip(reply, "v")) < 0) {
            // Values of other keys have to be stepped over by hand, since the dictionary entry
            // cannot be left while its variant is unread.
            return rc;
        }
        if ((rc = sd_bus_message_exit_container(reply)) < 0) return rc;
    }
    if (rc < 0) return rc;
    return sd_bus_message_exit_container(reply);
}

bool any_covers(const std::vector<std::pair<std::string, std::string>>& ports, std::uint16_t port) {
    for (const auto& [entry, protocol] : ports) {
        if (port_entry_covers(entry, protocol, port)) return true;
    }
    return false;
}

}  // namespace

// Both ends of a range count. "5000-5200" gives low 5000 and high 5200, so 5000, 5100 and 5200 are
// covered and 5201 is not. A single "5100" is treated as the range 5100 to 5100. An entry with an
// unreadable end, such as "5000-", covers nothing.
bool port_entry_covers(const std::string& entry, const std::string& protocol, std::uint16_t port) {
    if (protocol != "tcp") return false;
    const std::string_view text = entry;
    const auto dash = text.find('-');
    // Without a dash, `dash` is npos and substr returns the whole entry.
    const auto low = parse_port(text.substr(0, dash));
    const auto high = dash == std::string_view::npos ? low : parse_port(text.substr(dash + 1));
    return low && high && *low <= port && port <= *high;
}

// The order matters: the later questions take the zone name found by the first one or two. A
// failure to learn the zone, its ports or its service names ends the query with that error, while
// a failure on a single service only passes over that service.
Result<FirewalldZone> query_firewalld(const std::string& interface_name, std::uint16_t port) {
    auto bus = open_system_bus();
    if (!bus) return bus.error();
    sd_bus* connection = bus->get();

    FirewalldZone found;
    auto zone = call(connection, query_timeout_us, firewalld_path, zone_interface, "getZoneOfInterface",
                     [&](sd_bus_message* reply) { return read_text(reply, found.zone); }, "s",
                     interface_name.c_str());
    if (!zone) return zone.error();
    if (found.zone.empty()) {
        // An interface without a zone of its own falls under the default zone.
        auto fallback = call(connection, query_timeout_us, firewalld_path, firewalld_name, "getDefaultZone",
                             [&](sd_bus_message* reply) { return read_text(reply, found.zone); }, "");
        if (!fallback) return fallback.error();
    }

    std::vector<std::pair<std::string, std::string>> ports;
    auto listed = call(connection, query_timeout_us, firewalld_path, zone_interface, "getPorts",
                       [&](sd_bus_message* reply) { return read_port_lists(reply, ports); }, "s", found.zone.c_str());
    if (!listed) return listed.error();
    found.port_open = any_covers(ports, port);

    std::vector<std::string> services;
    auto named = call(connection, query_timeout_us, firewalld_path, zone_interface, "getServices",
                      [&](sd_bus_message* reply) { return read_texts(reply, services); }, "s", found.zone.c_str());
    if (!named) return named.error();
    for (const auto& service : services) {
        // Tested before each service because the assignment below overwrites port_open: a match
        // from the zone's ports or an earlier service would otherwise be lost to the next service
        // that lacks the port. It also saves the remaining calls.
        if (found.port_open) break;
        std::vector<std::pair<std::string, std::string>> service_ports;
        auto settings = call(connection, query_timeout_us, firewalld_path, firewalld_name, "getServiceSettings2",
                             [&](sd_bus_message* reply) { return read_service_ports(reply, service_ports); }, "s",
                             service.c_str());
        // A service firewalld cannot describe opens nothing that we can tell.
        if (settings) found.port_open = any_covers(service_ports, port);
    }
    return found;
}

// Adding the port twice is harmless: ALREADY_ENABLED counts as success in both steps. If the
// permanent step fails, the error is returned with the running firewall already changed, and a
// repeated call gets past the first step through that same check.
Status open_firewalld_port(const std::string& zone, std::uint16_t port) {
    auto bus = open_system_bus();
    if (!bus) return bus.error();
    sd_bus* connection = bus->get();
    // The person may be asked for a password by polkit before firewalld answers.
    sd_bus_set_allow_interactive_authorization(connection, 1);
    const std::string port_text = std::to_string(port);
    // The opening calls matter only for success or failure, so their reply is left unread; zero is
    // not negative and call() takes it as success.
    const auto ignore_reply = [](sd_bus_message*) { return 0; };

    // Now, for as long as firewalld runs, and then for its next starts.
    auto now = call(connection, opening_timeout_us, firewalld_path, zone_interface, "addPort", ignore_reply,
                    "sssi", zone.c_str(), port_text.c_str(), "tcp", 0);
    // Already open in the running firewall: go on with the permanent part.
    if (!now && now.error().message.find("ALREADY_ENABLED") == std::string::npos) return now.error();

    // The permanent zone is an object of its own, and its path has to be asked for by name before
    // a port can be added to it.
    std::string zone_path;
    auto found = call(connection, query_timeout_us, config_path, config_interface, "getZoneByName",
                      [&](sd_bus_message* reply) {
                          const char* path = nullptr;
                          const int rc = sd_bus_message_read(reply, "o", &path);
                          if (rc >= 0 && path != nullptr) zone_path = path;
                          return rc;
                      },
                      "s", zone.c_str());
    if (!found) return found.error();
    auto kept = call(connection, opening_timeout_us, zone_path.c_str(), config_zone_interface, "addPort",
                     ignore_reply, "ss", port_text.c_str(), "tcp");
    // The match is on the error's text, so it depends on that text carrying firewalld's own error
    // name.
    if (!kept && kept.error().message.find("ALREADY_ENABLED") == std::string::npos) return kept.error();
    return {};
}

// A later ENABLED line overrides an earlier one. A file that cannot be opened yields no lines,
// which leaves the answer false.
bool ufw_enabled(const std::filesystem::path& config) {
    std::ifstream file(config);
    std::string line;
    bool enabled = false;
    while (std::getline(file, line)) {
        const std::string_view text = trim(line);
        if (!text.starts_with("ENABLED=")) continue;
        // For ENABLED="yes" the first trim already took the closing quote off the line, and this
        // one takes the opening quote off the value, leaving yes. The 8 is the length of
        // "ENABLED=".
        enabled = trim(text.substr(8)) == "yes";
    }
    return enabled;
}

}  // namespace vantrel::platform

/*
 * Checks how firewalls are read and opened for one port, 5100 throughout. Matching port entries
 * and reading ufw's configuration need only strings and files. The firewalld tests talk over D-Bus
 * to a mock whose zones and services are given as JSON. They set the system bus address before the
 * first call and let a retrying query wait for the mock, after which direct calls are enough.
 */
#include "platform/firewall.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <thread>

#include "platform/system_bus.h"
#include "support/mock_system_bus.h"
#include "support/temp_dir.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

const std::string mock_template = std::string(VANTREL_TEST_SOURCE_DIR) + "/platform/firewalld_mock.py";

// The mock takes a moment to claim its name on the bus.
Result<FirewalldZone> query_when_up(const std::string& interface_name) {
    // A placeholder that the first pass of the loop overwrites.
    Result<FirewalldZone> answer = Error{"not asked"};
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
        answer = query_firewalld(interface_name, 5100);
        // An error with INVALID in it is taken as an answer from firewalld, so asking again would
        // not help. Other errors count as a service that is not up yet and are retried; after 20 s
        // the last one is returned.
        if (answer.ok() || answer.error().message.find("INVALID") != std::string::npos) break;
    }
    return answer;
}

// The ports of a zone's permanent configuration, as "port/protocol".
std::vector<std::string> permanent_ports(const std::string& zone_path) {
    // Each failure below returns an empty list, which the caller then sees as a mismatch with the
    // ports it expects.
    std::vector<std::string> ports;
    auto bus = open_system_bus();
    if (!bus) return ports;
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    if (sd_bus_call_method(bus->get(), "org.fedoraproject.FirewallD1", zone_path.c_str(),
                           "org.fedoraproject.FirewallD1.config.zone", "getPorts", &error.value, &raw_reply, "") < 0) {
        return ports;
    }
    const BusMessage reply(raw_reply);
    // The reply is an array of string pairs. Once inside the array, each read takes one pair and
    // returns 0 at the end. Ports are strings because an entry may be a range.
    if (sd_bus_message_enter_container(reply.get(), 'a', "(ss)") < 0) return ports;
    // sd-bus makes these point into the message itself, so the text is copied into strings while
    // `reply` is alive.
    const char* port = nullptr;
    const char* protocol = nullptr;
    while (sd_bus_message_read(reply.get(), "(ss)", &port, &protocol) > 0) ports.push_back(std::string(port) + "/" + protocol);
    return ports;
}

TEST(Firewall, PortEntriesCoverTheirPortsOrRangesOverTcpOnly) {
    // "5000-5200" covers 5100, while "5101-5200" starts one port too late and "5000-5099" stops
    // one short. "51000" begins with the same digits and would pass a mere prefix comparison.
    // Malformed entries such as "5100x" or "5100-" cover nothing.
    const struct {
        const char* entry;
        const char* protocol;
        bool covers;
    } cases[] = {
        {"5100", "tcp", true},       {"5100", "udp", false},     {"5000-5200", "tcp", true}, {"5101-5200", "tcp", false},
        {"5000-5099", "tcp", false}, {"51000", "tcp", false},    {"", "tcp", false},         {"5100x", "tcp", false},
        {"5100-", "tcp", false},     {"-5100", "tcp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(port_entry_covers(c.entry, c.protocol, 5100), c.covers) << c.entry;
}

TEST(Firewall, UfwIsEnabledOnlyWhenItsConfigurationSaysSo) {
    testing::TempDir dir;
    // The value counts with or without quotes, but not in a line that is commented out. An empty
    // file means not enabled.
    const struct {
        const char* content;
        bool enabled;
    } cases[] = {
        {"# comment\nENABLED=yes\nLOGLEVEL=low\n", true},
        {"ENABLED=no\n", false},
        {"ENABLED=\"yes\"\n", true},
        {"#ENABLED=yes\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        testing::write_file(dir / "ufw.conf", c.content);
        EXPECT_EQ(ufw_enabled(dir / "ufw.conf"), c.enabled) << c.content;
    }
    // A missing file is treated like a disabled firewall, not as an error.
    EXPECT_FALSE(ufw_enabled(dir / "missing.conf"));
}

TEST(Firewall, FirewalldReportsTheInterfacesZoneAndWhetherThePortIsOpen) {
    // veth7 is not listed, so it falls to "public", which has only ssh on port 22. "work" lists no
    // ports of its own but includes the service "photos", which stands for 5100/tcp, so the port
    // counts as open there.
    testing::MockSystemService firewalld(mock_template, R"({
        "interfaces": {"wlan0": "home", "eth1": "work", "eth2": "dmz"},
        "default_zone": "public",
        "zones": {"public": {"services": ["ssh"]},
                  "home": {"ports": [["5000-5200", "tcp"]], "services": []},
                  "work": {"services": ["ssh", "photos"]},
                  "dmz": {"ports": [["5100", "udp"]], "services": []}},
        "services": {"ssh": [["22", "tcp"]], "photos": [["5100", "tcp"]]}})");
    ASSERT_FALSE(firewalld.address().empty()) << "dbus-daemon did not start";
    testing::SystemBusAddress bus(firewalld.address());

    const struct {
        const char* interface_name;
        const char* zone;
        bool open;
    } cases[] = {
        {"veth7", "public", false},  // no zone of its own: the default zone
        {"wlan0", "home", true},     // a range of ports
        {"eth1", "work", true},      // a service that includes the port
        {"eth2", "dmz", false},      // the port, but over udp
    };
    for (const auto& c : cases) {
        // Only the first round should really have to wait; later ones find the mock already up.
        auto zone = query_when_up(c.interface_name);
        ASSERT_TRUE(zone.ok()) << zone.error().message;
        EXPECT_EQ(zone->zone, c.zone) << c.interface_name;
        EXPECT_EQ(zone->port_open, c.open) << c.interface_name;
    }
}

TEST(Firewall, OpeningAddsThePortNowAndPermanently) {
    // No interface is assigned to a zone here, so eth0 belongs to "public", the zone that is
    // opened below.
    testing::MockSystemService firewalld(mock_template, R"({"zones": {"public": {"services": ["ssh"]}}})");
    ASSERT_FALSE(firewalld.address().empty()) << "dbus-daemon did not start";
    testing::SystemBusAddress bus(firewalld.address());
    auto before = query_when_up("eth0");
    ASSERT_TRUE(before.ok()) << before.error().message;
    EXPECT_FALSE(before->port_open);

    auto opened = open_firewalld_port("public", 5100);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    auto after = query_firewalld("eth0", 5100);
    ASSERT_TRUE(after.ok()) << after.error().message;
    EXPECT_TRUE(after->port_open);
    // The permanent configuration is separate from the running one that the query reports on, so
    // it is read on its own. It must hold exactly this one entry.
    EXPECT_EQ(permanent_ports("/org/fedoraproject/FirewallD1/config/zone/0"), std::vector<std::string>{"5100/tcp"});

    // Asked again: already open now and kept, which is no failure.
    auto again = open_firewalld_port("public", 5100);
    EXPECT_TRUE(again.ok()) << again.error().message;
}

TEST(Firewall, ARefusedOpeningReportsTheRefusal) {
    testing::MockSystemService firewalld(mock_template,
                                         R"({"zones": {"public": {}}, "refuse": "Not authorized by polkit"})");
    ASSERT_FALSE(firewalld.address().empty()) << "dbus-daemon did not start";
    testing::SystemBusAddress bus(firewalld.address());
    // Waits for the mock first, so that the failure below is the refusal and not a service that is
    // still missing.
    ASSERT_TRUE(query_when_up("eth0").ok());
    auto opened = open_firewalld_port("public", 5100);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message, "Not authorized by polkit");
    // After a refusal the running firewall must be unchanged.
    EXPECT_FALSE(query_firewalld("eth0", 5100)->port_open);
}

TEST(Firewall, NoFirewalldWithoutASystemBus) {
    testing::SystemBusAddress bus("unix:path=/nonexistent/vantrel-test-bus");
    // Asked directly, because query_when_up would go on retrying this failure for 20 s.
    EXPECT_FALSE(query_firewalld("eth0", 5100).ok());
    EXPECT_FALSE(open_firewalld_port("public", 5100).ok());
}

}  // namespace
}  // namespace vantrel::platform

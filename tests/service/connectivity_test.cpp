/*
 * Runs a real service on loopback and checks which LAN address it shows, how it follows address
 * changes and what it reports about the firewall. The Network fake supplies the machine's answers
 * through callbacks that read its fields at call time, so a test changes a field, fires the stored
 * address callback or sends a command, and compares the outcome. Commands go through
 * dispatch_command and are mostly compared as JSON. A Network has to be declared before the
 * RunningService built on it, because the service keeps callbacks pointing into it.
 */
#include "service/connectivity.h"

#include <gtest/gtest.h>

#include <mutex>

#include "service/commands.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;
using platform::InterfaceKind;
using testing::LogCapture;
using testing::TempDir;

const LanCandidate wifi{"192.168.1.20", "wlan0", InterfaceKind::wifi};
const LanCandidate wired{"10.0.0.9", "enp3s0", InterfaceKind::ethernet};
const LanCandidate docker{"172.17.0.1", "docker0", InterfaceKind::bridge};

// A running service on a loopback port whose addresses, address watch and
// firewall are the test's.
struct Network {
    // Order matters: the first entry is what find_lan_ip answers, so it stands for the preferred
    // address.
    std::vector<LanCandidate> candidates{wifi, docker};
    std::function<void()> address_changed;  // the watch's callback, once started
    std::optional<platform::FirewalldZone> firewalld;  // none: no firewalld
    bool ufw = false;
    std::vector<std::string> opened;  // "zone:port" asked to open
    std::optional<std::string> refuse_opening;

    // Starts from the system environment and replaces the parts these tests control. The callbacks
    // capture this, so the Network must neither move nor be destroyed while a service uses them.
    ServiceEnvironment environment() {
        ServiceEnvironment environment = ServiceEnvironment::system();
        environment.list_lan_addresses = [this] { return candidates; };
        environment.find_lan_ip = [this]() -> std::optional<std::string> {
            if (candidates.empty()) return std::nullopt;
            return candidates.front().address;
        };
        environment.watch_addresses = [this](std::function<void()> on_change)
            -> Result<std::unique_ptr<platform::AddressWatch>> {
            // Keeps the callback for the test to call by hand. The null watch counts as success,
            // so address changes come only from the test.
            address_changed = std::move(on_change);
            return std::unique_ptr<platform::AddressWatch>();
        };
        environment.firewall.query_firewalld = [this](const std::string& interface_name,
                                                      std::uint16_t) -> Result<platform::FirewalldZone> {
            // Returns before noting the interface, so seen_interface stays empty when there is no
            // firewalld.
            if (!firewalld) return Error{"The name org.fedoraproject.FirewallD1 was not provided by any .service files"};
            seen_interface = interface_name;
            return *firewalld;
        };
        environment.firewall.open_firewalld_port = [this](const std::string& zone, std::uint16_t port) -> Status {
            // Recorded before the refusal check, so a refused attempt is listed too.
            opened.push_back(zone + ":" + std::to_string(port));
            if (refuse_opening) return Error{*refuse_opening};
            // Makes the next query report the port as open, as a real change would. This
            // dereferences firewalld, so a test that reaches this line must have set a zone.
            firewalld->port_open = true;
            return {};
        };
        environment.firewall.ufw_enabled = [this] { return ufw; };
        environment.keep_awake = [](const platform::KeepAwakeRequest&)
            -> Result<std::unique_ptr<platform::KeepAwakeHandle>> { return Error{"not here"}; };
        environment.listen_address = "127.0.0.1";
        // Port 0 lets the system pick a free port, so tests don't collide. The firewall texts name
        // this configured value, which is why the expectations say 0/tcp and public:0.
        environment.listen_port = 0;
        return environment;
    }
    // The interface name given in the latest firewalld query that found a zone.
    std::string seen_interface;
};

// Folds a failure into a JSON string starting with "error: ", so a test can compare success and
// failure in the same way.
nlohmann::ordered_json command(ServiceState& state, std::string_view name,
                               const nlohmann::json& arguments = nlohmann::json::object()) {
    auto answered = dispatch_command(state, name, arguments);
    if (!answered) return "error: " + answered.error().message;
    return *answered;
}

// The state is declared after the directory and so destroyed before it: the service is gone by the
// time its folder is removed.
struct RunningService {
    TempDir dir;
    ServiceState state;
    explicit RunningService(Network& network) : state(network.environment()) {
        // The folder is set before the start. These are EXPECT checks because the ASSERT macros
        // return from the function, which a constructor does not allow.
        EXPECT_TRUE(set_folder(state, dir.path().string()).ok());
        auto started = start_service(state);
        EXPECT_TRUE(started.ok()) << started.error().message;
    }
};

// Comparing the dumped text also pins the order of the keys, since the answer is an ordered_json.
TEST(Connectivity, ListsEveryPrivateAddressAndShowsThePreferredOne) {
    Network network;
    network.candidates = {wifi, docker};
    RunningService service(network);
    EXPECT_EQ(command(service.state, "get_connectivity").dump(),
              R"({"lan_ip":"192.168.1.20","addresses":[)"
              R"({"address":"192.168.1.20","interface":"wlan0","kind":"wifi"},)"
              R"({"address":"172.17.0.1","interface":"docker0","kind":"bridge"}],)"
              R"("firewall":{"interface":"wlan0","firewalld":null,"zone":"","ufw_enabled":false,)"
              R"("ufw_command":"sudo ufw allow 0/tcp"}})");
}

TEST(Connectivity, FollowsTheMachinesAddressesWhileRunning) {
    Network network;
    RunningService service(network);
    ASSERT_TRUE(network.address_changed) << "the start follows address changes";
    // Created after the start, so only lines logged from here on are counted.
    LogCapture log;

    network.candidates = {wired, docker};  // moved from Wi-Fi to a cable
    // Runs on the test's own thread. The status is read straight afterwards without waiting, so
    // the callback has to update the address before it returns.
    network.address_changed();
    EXPECT_EQ(get_status(service.state).lan_ip, "10.0.0.9");
    EXPECT_TRUE(log.has("INFO", "vantrel_lib", "局域网地址已变为: 10.0.0.9"));

    network.candidates = {};  // unplugged: the last address stays shown
    network.address_changed();
    EXPECT_EQ(get_status(service.state).lan_ip, "10.0.0.9");

    network.candidates = {wired, docker};  // nothing new: no log line
    network.address_changed();
    EXPECT_EQ(log.count_containing("局域网地址已变为"), 1u);
}

TEST(Connectivity, APickedAddressIsKeptWhileItExists) {
    Network network;
    RunningService service(network);
    EXPECT_EQ(command(service.state, "choose_lan_ip", {{"address", "172.17.0.1"}}).dump(),
              R"({"folder":")" + service.dir.path().string() + R"(","running":true,"lan_ip":"172.17.0.1","condition":{"state":"running","reason":null,"detail":null}})");

    // The cable is now listed first and would be shown if nothing had been picked, so this tells a
    // kept choice from the default.
    network.candidates = {wired, wifi, docker};
    network.address_changed();
    EXPECT_EQ(get_status(service.state).lan_ip, "172.17.0.1") << "the person's choice stays";

    network.candidates = {wired, wifi};
    network.address_changed();
    EXPECT_EQ(get_status(service.state).lan_ip, "10.0.0.9") << "gone: the preferred address again";

    // Docker's address is no longer a candidate, so picking it fails, and the check at the end
    // shows that neither refused call moved the shown address.
    EXPECT_EQ(command(service.state, "choose_lan_ip", {{"address", "172.17.0.1"}}),
              "error: 所选地址已不在本机的局域网地址中：172.17.0.1");
    EXPECT_EQ(command(service.state, "choose_lan_ip", {{"address", 7}}),
              R"(error: choose_lan_ip needs the text argument "address")");
    EXPECT_EQ(get_status(service.state).lan_ip, "10.0.0.9");
}

// Each row gives a firewall setup, the JSON reported for it and the warnings it should log. A
// firewalld zone that lets the port in is reported but not warned about.
TEST(Connectivity, FirewallFindings) {
    struct Case {
        std::string_view name;
        std::optional<platform::FirewalldZone> firewalld;
        bool ufw;
        std::string_view firewall_json;
        std::vector<std::string_view> warnings;
    };
    const Case cases[] = {
        {"nothing blocks", std::nullopt, false,
         R"({"interface":"wlan0","firewalld":null,"zone":"","ufw_enabled":false,"ufw_command":"sudo ufw allow 0/tcp"})",
         {}},
        {"firewalld lets it in", platform::FirewalldZone{"home", true}, false,
         R"({"interface":"wlan0","firewalld":"open","zone":"home","ufw_enabled":false,"ufw_command":"sudo ufw allow 0/tcp"})",
         {}},
        {"firewalld blocks", platform::FirewalldZone{"public", false}, false,
         R"({"interface":"wlan0","firewalld":"blocked","zone":"public","ufw_enabled":false,"ufw_command":"sudo ufw allow 0/tcp"})",
         {"[WARN][vantrel_lib] 防火墙 firewalld 的区域 public（网卡 wlan0）未放行 0/tcp"}},
        {"ufw on", std::nullopt, true,
         R"({"interface":"wlan0","firewalld":null,"zone":"","ufw_enabled":true,"ufw_command":"sudo ufw allow 0/tcp"})",
         {"[WARN][vantrel_lib] ufw 防火墙已启用，若手机无法连接，请放行端口: sudo ufw allow 0/tcp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Network network;
        network.firewalld = c.firewalld;
        network.ufw = c.ufw;
        // Capturing begins before the service starts, so warnings from both the start and the
        // command count, and together they must come to one per expected text.
        LogCapture log;
        RunningService service(network);
        EXPECT_EQ(command(service.state, "get_connectivity")["firewall"].dump(), c.firewall_json);
        // The sum over both prefixes catches a warning the row did not expect; the loop below then
        // checks the exact texts.
        EXPECT_EQ(log.count_containing("[WARN][vantrel_lib] 防火墙") + log.count_containing("[WARN][vantrel_lib] ufw"),
                  c.warnings.size());
        for (const auto warning : c.warnings) EXPECT_EQ(log.count_containing(std::string(warning)), 1u);
        // Without firewalld the fake records no interface, so there is nothing to compare.
        if (c.firewalld) {
            EXPECT_EQ(network.seen_interface, "wlan0") << "the interface of the shown address";
        }
    }
}

TEST(Connectivity, OpeningThePortAsksFirewalldForTheZoneOfTheShownAddress) {
    Network network;
    network.firewalld = platform::FirewalldZone{"public", false};
    RunningService service(network);
    // The zone begins as blocked. The fake flips it while opening, so "open" in the answer means
    // the finding was taken after the change.
    EXPECT_EQ(command(service.state, "open_firewall_port")["firewall"]["firewalld"], "open");
    EXPECT_EQ(network.opened, std::vector<std::string>{"public:0"});
    // Open already: nothing more is asked.
    EXPECT_EQ(command(service.state, "open_firewall_port")["firewall"]["firewalld"], "open");
    EXPECT_EQ(network.opened.size(), 1u);
}

// The fake returns its error before touching port_open, so a later query still finds the zone
// blocked.
TEST(Connectivity, ARefusedOpeningIsShownAndChangesNothing) {
    Network network;
    network.firewalld = platform::FirewalldZone{"public", false};
    network.refuse_opening = "Not authorized";
    RunningService service(network);
    EXPECT_EQ(command(service.state, "open_firewall_port"), "error: 防火墙未能放行 0/tcp: Not authorized");
    EXPECT_EQ(command(service.state, "get_connectivity")["firewall"]["firewalld"], "blocked");
}

TEST(Connectivity, FindsTheBackupFolderAroundAFolderForThePageToOffer) {
    Network network;
    RunningService service(network);
    // Symbolic links in the temporary path are resolved first, so the comparison does not depend
    // on how the system names its temporary directory.
    const std::string backup = fs::canonical(service.dir.path()).string();
    // A path to origin inside the backup folder yields the folder above it. The backup folder
    // itself yields null, as does a call without the path argument, which is not treated as an
    // error.
    EXPECT_EQ(command(service.state, "find_backup_folder", {{"path", backup + "/origin"}}), backup);
    EXPECT_EQ(command(service.state, "find_backup_folder", {{"path", backup}}), nullptr);
    EXPECT_EQ(command(service.state, "find_backup_folder", {{"nothing", 1}}), nullptr);
}

}  // namespace
}  // namespace vantrel::service

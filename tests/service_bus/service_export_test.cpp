/*
 * Drives the service over a private session bus and checks that callers there get what an
 * in-process caller gets. Exported sets up the bus, the state and the export, and each test that
 * uses it asserts that the export exists. Calls go through ServiceProxy or raw sd-bus, and their
 * effects are checked on the same ServiceState in this process. Since a proxy call blocks the
 * test's thread, the export has to answer from another one.
 */
#include "service_bus/service_export.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "platform/folder_lock.h"
#include "service/commands.h"
#include "service_bus/bus_names.h"
#include "service_bus/service_proxy.h"
#include "support/eventually.h"
#include "support/private_session_bus.h"
#include "support/quiet_environment.h"
#include "support/temp_dir.h"

namespace vantrel::service_bus {
namespace {

using testing::eventually;
using testing::PrivateSessionBus;
using testing::TempDir;

struct Exported {
    // The order of these members matters: the bus exists before the export joins it, and the
    // export is destroyed before the state it was given and before the bus.
    PrivateSessionBus bus;
    service::ServiceState state{testing::quiet_environment("10.0.0.5")};
    std::unique_ptr<ServiceExport> exported;

    Exported() {
        // Without a bus, or when the start fails, exported stays null and the tests report it; a
        // constructor cannot use ASSERT.
        if (bus.address().empty()) return;
        auto started = ServiceExport::start(state);
        if (started) exported = std::move(*started);
    }
};

TEST(BusNames, MethodNamesFollowTheCommands) {
    EXPECT_EQ(method_name("get_status"), "GetStatus");
    EXPECT_EQ(method_name("open_firewall_port"), "OpenFirewallPort");
    for (const auto& command : service::service_commands()) {
        // A full round trip for each command also proves that no two commands share a method name.
        EXPECT_EQ(command_of_method(method_name(command.name)), command.name);
    }
    EXPECT_FALSE(command_of_method("Nothing"));
}

TEST(ServiceExport, TheCommandsAnswerOverTheBusAsInProcess) {
    Exported exported;
    ASSERT_FALSE(exported.bus.address().empty());
    ASSERT_TRUE(exported.exported);
    auto proxy = ServiceProxy::connect();
    ASSERT_TRUE(proxy) << proxy.error().message;
    ASSERT_TRUE(proxy->service_present().value());

    auto status = proxy->call("get_status", nlohmann::json::object());
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->dump(), to_json(service::current_status(exported.state)).dump());

    // A refusal carries the service's own text.
    auto refused = proxy->call("set_folder", {{"path", "/no/such/folder"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "所选路径不是有效目录");

    TempDir folder;
    auto chosen = proxy->call("set_folder", {{"path", folder.path().string()}});
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(exported.state.folder()->get(), folder.path());
}

TEST(ServiceExport, IsIntrospectableWithEveryCommand) {
    Exported exported;
    ASSERT_TRUE(exported.exported);
    auto bus = platform::open_user_bus();
    ASSERT_TRUE(bus);
    platform::BusError error;
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_call_method(bus->get(), bus_name, object_path, "org.freedesktop.DBus.Introspectable",
                                 "Introspect", &error.value, &raw, ""),
              0);
    // Takes over the reply. xml points into it, so it must live until the text is copied.
    const platform::BusMessage reply(raw);
    const char* xml = nullptr;
    ASSERT_GE(sd_bus_message_read(reply.get(), "s", &xml), 0);
    const std::string text(xml);
    for (const auto& command : service::service_commands()) {
        EXPECT_NE(text.find("<method name=\"" + method_name(command.name) + "\">"), std::string::npos)
            << command.name;
    }
    EXPECT_NE(text.find("<signal name=\"StatusChanged\">"), std::string::npos);
}

TEST(ServiceExport, ASecondServiceOfTheUserIsRefusedTheName) {
    Exported exported;
    ASSERT_TRUE(exported.exported);
    service::ServiceState other(testing::quiet_environment("10.0.0.5"));
    auto second = ServiceExport::start(other);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, platform::held_by_another_code);
}

TEST(ServiceExport, AStatusChangeIsSignalled) {
    Exported exported;
    ASSERT_TRUE(exported.exported);
    auto bus = platform::open_user_bus();
    ASSERT_TRUE(bus);
    std::string seen;
    auto on_signal = [](sd_bus_message* message, void* userdata, sd_bus_error*) -> int {
        const char* status = nullptr;
        if (sd_bus_message_read(message, "s", &status) >= 0) *static_cast<std::string*>(userdata) = status;
        return 0;
    };
    // The match is added before the change is made, or the signal could pass unseen. With no slot
    // asked for, it lasts as long as the bus connection.
    ASSERT_GE(sd_bus_match_signal(bus->get(), nullptr, bus_name, object_path, interface_name, status_signal,
                                  on_signal, &seen),
              0);
    TempDir folder;
    exported.state.folder()->set(folder.path());
    exported.state.mark_folder_chosen();
    EXPECT_TRUE(eventually([&] {
        // The handler runs only while this thread processes the bus, so seen needs no lock. The
        // loop drains what has arrived, then waits at most 50 ms for more.
        while (sd_bus_process(bus->get(), nullptr) > 0) {
        }
        (void)sd_bus_wait(bus->get(), 50'000);
        return seen.find(folder.path().string()) != std::string::npos;
    })) << seen;
}

// The session bus lets only its owner in, but a bus opened to others (as
// here) must not hand the service to them.
TEST(ServiceExport, ACallerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
    Exported exported;
    ASSERT_TRUE(exported.exported);
    TempDir folder;
    // The child has its own copy of the state, so the service it calls is the parent's. It leaves
    // by _exit, which runs no destructors: otherwise the folder would be removed while the parent
    // still uses it.
    const pid_t child = ::fork();
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        // Groups and group ids go first, since a process that has given up root may no longer
        // change them.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
            ::_exit(10);
        }
        // The exit codes tell the outcomes apart: 10 identity not changed, 11 bus not reached, 12
        // call accepted, 13 refused with another text, 0 refused as expected.
        auto proxy = ServiceProxy::connect();
        if (!proxy) ::_exit(11);
        auto answer = proxy->call("set_folder", {{"path", folder.path().string()}});
        if (answer) ::_exit(12);
        ::_exit(answer.error().message.find("只有本用户") != std::string::npos ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(exported.state.folder_chosen());
}

}  // namespace
}  // namespace vantrel::service_bus

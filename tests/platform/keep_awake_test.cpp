/*
 * Takes a sleep inhibitor from a mock login service on a private bus and reads the service's own
 * list to see it appear and vanish. The request built at the top supplies the who and why that the
 * list must show, and the handle's lifetime is what holds the entry. The mock must be started
 * before its address can be used for the bus, and both the take and the release are polled because
 * they reach the service with a delay.
 */
#include "platform/keep_awake.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "support/mock_system_bus.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

KeepAwakeRequest service_request() {
    KeepAwakeRequest request;
    request.reason = "Vantrel备份服务运行中";
    request.application_name = "Vantrel";
    request.application_identifier = "app.vantrel.backup";
    return request;
}

using Inhibitor = std::tuple<std::string, std::string, std::string, std::string>;  // what, who, why, mode

std::vector<Inhibitor> list_inhibitors() {
    std::vector<Inhibitor> inhibitors;
    sd_bus* bus = nullptr;
    // A bus that cannot be opened gives an empty list, the same result as a service with no
    // inhibitors.
    if (sd_bus_open_system(&bus) < 0) return inhibitors;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "ListInhibitors", &error, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
        const char *what, *who, *why, *mode;
        uint32_t uid, pid;
        // The read returns a positive number for each entry and 0 at the end of the array, which
        // ends the loop.
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
            // The four pointers refer to memory inside the reply, so the strings are copied here,
            // before the reply is released below.
            inhibitors.emplace_back(what, who, why, mode);
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return inhibitors;
}

TEST(KeepAwake, AsksForSleepAndIdleInhibitionOnly) {
    EXPECT_EQ(inhibitor_kinds(service_request()), "sleep:idle");
}

TEST(KeepAwake, HoldsALogindInhibitorWhileTheHandleLives) {
    testing::MockSystemService logind("logind");
    ASSERT_FALSE(logind.address().empty()) << "dbus-daemon did not start";
    testing::SystemBusAddress bus(logind.address());

    // The mock takes a moment to claim its name on the bus.
    Result<std::unique_ptr<KeepAwakeHandle>> handle = Error{"not tried"};
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
        // Each failed try replaces the previous error, so if the 20 seconds run out the assertion
        // below prints the latest reason.
        handle = logind_keep_awake(service_request());
        if (handle.ok()) break;
    }
    ASSERT_TRUE(handle.ok()) << handle.error().message;
    EXPECT_EQ(list_inhibitors(),
              (std::vector<Inhibitor>{{"sleep:idle", "Vantrel", "Vantrel备份服务运行中", "block"}}));

    // Assigning an error destroys the handle held in the result, and that is the release being
    // tested.
    handle = Error{"released"};
    bool released = false;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; !released && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        released = list_inhibitors().empty();
    }
    EXPECT_TRUE(released) << "dropping the handle releases the inhibitor";
}

TEST(KeepAwake, FailsWithoutASystemBus) {
    // Nothing listens at this path, so the connection itself fails before any inhibitor can be
    // requested.
    testing::SystemBusAddress bus("unix:path=/nonexistent/vantrel-test-bus");
    auto handle = logind_keep_awake(service_request());
    ASSERT_FALSE(handle.ok());
    EXPECT_FALSE(handle.error().message.empty());
}

}  // namespace
}  // namespace vantrel::platform

/*
 * Drives the desktop notifier against mock services on a private session bus and reads back what
 * reached them. A fixture brings up the bus, the mock notification server and a separate
 * connection for watching. The tests then start the notifier, send a notice and poll until it has
 * arrived. Further tests turn a click signal into a request for the window, and start the notifier
 * without a bus or without a notification server.
 */
#include "platform/desktop_notifications.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/eventually.h"
#include "support/mock_session_service.h"
#include "support/private_session_bus.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::MockSessionService;
using testing::PrivateSessionBus;
using testing::received_notices;

// A private session bus with the desktop's notification server on it.
struct NotificationServer {
    // Members are built in this order and destroyed in reverse, so the bus is there before the
    // mock joins it and outlives both the mock and the watcher.
    PrivateSessionBus bus;
    MockSessionService server{{"--template", "notification_daemon"}};
    BusConnection watcher;

    NotificationServer() {
        EXPECT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
        // The mock needs a moment to claim its name; a notice sent before that could find no
        // server to take it.
        EXPECT_TRUE(server.wait_for_name("org.freedesktop.Notifications"));
        auto opened = open_user_bus();
        EXPECT_TRUE(opened.ok());
        // EXPECT lets the constructor go on after a failure, so the result is tested again before
        // it is moved from.
        if (opened) watcher = std::move(*opened);
    }
    std::vector<testing::ReceivedNotice> received() const { return received_notices(watcher.get()); }
};

TEST(DesktopNotifications, ANoticeCarriesTheAppItsWordsTheDesktopEntryAndTheDefaultAction) {
    NotificationServer server;
    auto notifier = DesktopNotifier::start();
    ASSERT_TRUE(notifier.ok()) << notifier.error().message;

    (*notifier)->send({"备份磁盘已断开", "接回备份磁盘后自动继续"});
    ASSERT_TRUE(eventually([&] { return server.received().size() == 1; }));
    const auto notice = server.received().front();
    EXPECT_EQ(notice.app_name, "Vantrel");
    EXPECT_EQ(notice.replaces_id, 0u);
    EXPECT_EQ(notice.app_icon, "app.vantrel.backup");
    EXPECT_EQ(notice.summary, "备份磁盘已断开");
    EXPECT_EQ(notice.body, "接回备份磁盘后自动继续");
    // Actions are a flat list of key and label pairs. The key "default" is the one a click on the
    // notice itself invokes.
    EXPECT_EQ(notice.actions, (std::vector<std::string>{"default", "打开 Vantrel"}));
    EXPECT_EQ(notice.desktop_entry, "app.vantrel.backup");
    // By the notification protocol, -1 leaves the time on screen to the server, just as a
    // replaces_id of 0 asks for a new notice.
    EXPECT_EQ(notice.expire_timeout, -1);
}

// Emits ActionInvoked from the notification server, as a click does.
void click(sd_bus* bus, std::uint32_t id) {
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    // The first three strings of "sssav" name the interface, the signal and its signature "us".
    // The array then holds 2 variants, each given as a type and a value: "u" with the id and "s"
    // with the action key.
    const int rc = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                      "org.freedesktop.DBus.Mock", "EmitSignal", &error.value, &raw_reply, "sssav",
                                      "org.freedesktop.Notifications", "ActionInvoked", "us", 2, "u", id, "s",
                                      "default");
    const BusMessage reply(raw_reply);
    // A failing ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_GE(rc, 0) << bus_failure(error, rc).message;
}

TEST(DesktopNotifications, AClickOnOurNoticeAsksTheBusForTheWindow) {
    NotificationServer server;
    // The window's application, as the bus would start it.
    MockSessionService window{{"app.vantrel.backup", "/app/vantrel/backup", "org.freedesktop.Application"}};
    ASSERT_TRUE(window.wait_for_name("app.vantrel.backup"));
    {
        BusError error;
        sd_bus_message* raw_reply = nullptr;
        // Gives the mock an Activate method with one a{sv} argument, so that the call a click
        // leads to is answered and can be counted.
        const int rc = sd_bus_call_method(server.watcher.get(), "app.vantrel.backup", "/app/vantrel/backup",
                                          "org.freedesktop.DBus.Mock", "AddMethod", &error.value, &raw_reply,
                                          "sssss", "org.freedesktop.Application", "Activate", "a{sv}", "", "");
        const BusMessage reply(raw_reply);
        ASSERT_GE(rc, 0) << bus_failure(error, rc).message;
    }
    auto notifier = DesktopNotifier::start();
    ASSERT_TRUE(notifier.ok()) << notifier.error().message;
    (*notifier)->send({"备份完成", "3 项"});
    (*notifier)->flush(20s);
    // The notice has to be at the server before the clicks, since its id is given out there.
    ASSERT_TRUE(eventually([&] { return server.received().size() == 1; }));

    // Another program's notice clicked first, then ours: one window asked for.
    click(server.watcher.get(), 4242);
    click(server.watcher.get(), 1);  // the mock's first id
    const auto activations = [&] {
        return testing::calls_of(server.watcher.get(), "app.vantrel.backup", "/app/vantrel/backup", "Activate");
    };
    ASSERT_TRUE(eventually([&] { return activations() >= 1; }));
    // The foreign click with id 4242 was sent first, so a notifier that ignored ids would bring
    // the count to 2.
    EXPECT_EQ(activations(), 1u);
}

TEST(DesktopNotifications, NoSessionBusIsAFailedStart) {
    // The tests' own address leads nowhere.
    auto notifier = DesktopNotifier::start();
    EXPECT_FALSE(notifier.ok());
}

TEST(DesktopNotifications, NoNotificationServerIsReportedAndHarmsNothing) {
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    // The callback writes the list and the test reads it, possibly from different threads, so both
    // take this lock.
    std::mutex mutex;
    std::vector<std::string> failures;
    auto notifier = DesktopNotifier::start([&](const Error& error) {
        std::lock_guard lock(mutex);
        failures.push_back(error.message);
    });
    // A bus without a notification server is enough for a start; the lack shows up when a notice
    // is sent.
    ASSERT_TRUE(notifier.ok()) << notifier.error().message;
    (*notifier)->send({"备份完成", ""});
    (*notifier)->flush(20s);
    std::lock_guard lock(mutex);
    // One notice was sent and flushed, so exactly one failure must have been reported by now.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures.front().find("no notification server"), std::string::npos) << failures.front();
}

}  // namespace
}  // namespace vantrel::platform

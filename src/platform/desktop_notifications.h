// Desktop notifications through org.freedesktop.Notifications on this user's
// session bus. Each notice carries the `desktop-entry` hint and a "default"
// action; a click on one of ours asks the bus for the window
// (org.freedesktop.Application.Activate on app.vantrel.backup), which the bus
// starts through D-Bus activation when it does not run, so this process never
// starts a GUI process itself.
//
// One DesktopNotifier owns one connection and the one thread that uses it:
// the thread sends what send() queued and hears ActionInvoked. send() never
// blocks on the bus, so any thread (a network thread too) may call it. A
// failure (no session bus at start; a Notify refused or unanswered, as when no
// notification server runs) is a Result, or is handed to the failure hook on
// the notifier's thread; it never throws and never harms the caller.
//
// States: running (thread and connection, from start) -> stopped (the
// destructor wakes the thread, joins it, closes the connection).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/result.h"
#include "common/unique_fd.h"
#include "platform/system_bus.h"

namespace vantrel::platform {

struct DesktopNotice {
    std::string summary;
    std::string body;
};

// The window's application id: the desktop entry, the icon, the bus name.
inline constexpr const char* window_application_id = "app.vantrel.backup";
inline constexpr const char* window_application_path = "/app/vantrel/backup";

class DesktopNotifier {
public:
    // Runs on the notifier's thread with what went wrong.
    using FailureHook = std::function<void(const Error&)>;

    // Connects to the session bus and starts the thread; fails without a bus.
    static Result<std::unique_ptr<DesktopNotifier>> start(FailureHook on_failure = {});
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Queues `notice`; the thread sends it.
    void send(DesktopNotice notice);
    // Waits up to `limit` until every queued notice has been answered (a
    // process about to exit lets its last notice leave).
    void flush(std::chrono::milliseconds limit);

private:
    DesktopNotifier(BusConnection bus, UniqueFd wake, FailureHook on_failure);
    void run();
    void send_queued();
    void activate_window();
    static int on_notified(sd_bus_message* reply, void* self, sd_bus_error* error);
    static int on_action(sd_bus_message* signal, void* self, sd_bus_error* error);

    BusConnection bus_;  // the thread's alone once it runs
    UniqueFd wake_;      // an eventfd: a notice queued, or the end
    FailureHook on_failure_;

    // Guards queue_, pending_ and stopping_: senders queue, the thread
    // drains; flush waits on drained_ under it.
    std::mutex mutex_;
    std::condition_variable drained_;
    std::deque<DesktopNotice> queue_;
    int pending_ = 0;  // Notify calls sent, not yet answered
    bool stopping_ = false;

    std::set<std::uint32_t> ours_;  // ids the server gave our notices; the thread's alone
    std::thread thread_;
};

}  // namespace vantrel::platform

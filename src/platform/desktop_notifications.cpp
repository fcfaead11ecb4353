/*
 * Runs one thread that sends queued notices to the notification server and asks for the window
 * when one is clicked. send() queues a notice and wakes the thread through an eventfd; each round
 * of run() empties the queue into asynchronous Notify calls, lets sd-bus handle replies and
 * signals, then sleeps in poll. on_notified() keeps the ids the server returns, and on_action()
 * matches clicks against them. A notice counts as pending from leaving the queue until its answer
 * or a failed send, which is what flush() waits for. The mutex is not held during bus calls or the
 * failure hook.
 */
#include "platform/desktop_notifications.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>

#include "common/errno_error.h"

namespace vantrel::platform {

namespace {

constexpr const char* server_name = "org.freedesktop.Notifications";
constexpr const char* server_path = "/org/freedesktop/Notifications";
constexpr const char* server_interface = "org.freedesktop.Notifications";
constexpr const char* default_action = "default";
constexpr const char* default_action_label = "打开 Vantrel";
// The server's own default for how long a notice stays.
constexpr int expire_default = -1;

Error reply_failure(sd_bus_message* reply, const char* what) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    std::string text = what;
    text += ": ";
    text += error != nullptr && error->message != nullptr ? error->message
            : error != nullptr && error->name != nullptr  ? error->name
                                                          : "no answer";
    return Error{std::move(text)};
}

// Milliseconds until sd-bus's next timeout, or -1 for none.
int poll_timeout_ms(sd_bus* bus) {
    std::uint64_t until_us = 0;
    // sd-bus gives an absolute monotonic time in microseconds, with UINT64_MAX for no timeout.
    if (sd_bus_get_timeout(bus, &until_us) < 0 || until_us == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t now_us = std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1'000;
    if (until_us <= now_us) return 0;
    // Rounded up, so that poll does not wake early and spin: 400 µs left gives (400 + 999) / 1000
    // = 1 ms, not 0.
    const std::uint64_t ms = (until_us - now_us + 999) / 1'000;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

}  // namespace

Result<std::unique_ptr<DesktopNotifier>> DesktopNotifier::start(FailureHook on_failure) {
    auto bus = open_user_bus();
    if (!bus) return Error{"no session bus: " + bus.error().message, bus.error().code};
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return errno_error(errno);
    // On the heap, because the match and later calls hand sd-bus this raw pointer. If the match
    // fails, the destructor runs with no thread started, hence its joinable() check.
    std::unique_ptr<DesktopNotifier> notifier(new DesktopNotifier(std::move(*bus), std::move(wake), std::move(on_failure)));
    // The match is in place before any notice goes out, so no click is missed.
    if (const int rc = sd_bus_match_signal(notifier->bus_.get(), nullptr, nullptr, server_path, server_interface,
                                           "ActionInvoked", &DesktopNotifier::on_action, notifier.get());
        rc < 0) {
        return Error{"no session bus: " + errno_error(-rc).message, -rc};
    }
    notifier->thread_ = std::thread([raw = notifier.get()] { raw->run(); });
    return notifier;
}

DesktopNotifier::DesktopNotifier(BusConnection bus, UniqueFd wake, FailureHook on_failure)
    : bus_(std::move(bus)), wake_(std::move(wake)), on_failure_(std::move(on_failure)) {}

DesktopNotifier::~DesktopNotifier() {
    {
        std::lock_guard lock(mutex_);
        // Set before the wake, so the thread finds it when poll returns. Notices still queued may
        // then be dropped; call flush() first to give them time to leave.
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

void DesktopNotifier::send(DesktopNotice notice) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(notice));
    }
    // The eventfd keeps its count, so a wake written before the thread reaches poll is not lost.
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void DesktopNotifier::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The stop flag also satisfies the wait: after a lost bus, pending_ may stay above zero for
    // good.
    drained_.wait_for(lock, limit, [this] { return stopping_ || (queue_.empty() && pending_ == 0); });
}

void DesktopNotifier::run() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        send_queued();
        int rc = 0;
        // Repeated until nothing is left: sd-bus may hold messages it has already read, for which
        // poll would not wake.
        while ((rc = sd_bus_process(bus_.get(), nullptr)) > 0) {
        }
        if (rc < 0) {
            // The bus went away: nothing more can be sent or heard.
            if (on_failure_) on_failure_(Error{"session bus lost: " + errno_error(-rc).message, -rc});
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
            drained_.notify_all();
            return;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), short(sd_bus_get_events(bus_.get())), 0},
                         {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, poll_timeout_ms(bus_.get())) < 0 && errno != EINTR) return;
        if ((fds[1].revents & POLLIN) != 0) {
            // Resets the counter, however many sends it sums; left set, it would make the next
            // poll return at once.
            std::uint64_t count = 0;
            (void)!::read(wake_.get(), &count, sizeof count);
        }
    }
}

void DesktopNotifier::send_queued() {
    for (;;) {
        DesktopNotice notice;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
            notice = std::move(queue_.front());
            queue_.pop_front();
            // Under the same lock as the pop, or flush() could see an empty queue and nothing
            // pending while this notice is still to be sent.
            ++pending_;
        }
        // Id 0 asks for a new notice rather than replacing one. The 2 counts the strings of the
        // action list (key and label), and the 1 counts the hint entries.
        const int rc = sd_bus_call_method_async(
            bus_.get(), nullptr, server_name, server_path, server_interface, "Notify", &DesktopNotifier::on_notified,
            this, "susssasa{sv}i", "Vantrel", std::uint32_t{0}, window_application_id, notice.summary.c_str(),
            notice.body.c_str(), 2, default_action, default_action_label, 1, "desktop-entry", "s",
            window_application_id, expire_default);
        if (rc < 0) {
            // The hook runs before the lock is taken, so it may call send() without deadlock. No
            // reply will come for this call, so the count is taken back here.
            if (on_failure_) on_failure_(Error{"notification not sent: " + errno_error(-rc).message, -rc});
            std::lock_guard lock(mutex_);
            --pending_;
            drained_.notify_all();
        }
    }
}

int DesktopNotifier::on_notified(sd_bus_message* reply, void* self, sd_bus_error* /*error*/) {
    auto& notifier = *static_cast<DesktopNotifier*>(self);
    // Covers a refusal and a timeout alike, since sd-bus delivers an unanswered call as an error
    // reply.
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        if (notifier.on_failure_) notifier.on_failure_(reply_failure(reply, "no notification server"));
    } else if (std::uint32_t id = 0; sd_bus_message_read(reply, "u", &id) > 0) {
        // Ids are few: at most one notice of a kind per quiet time.
        notifier.ours_.insert(id);
    }
    std::lock_guard lock(notifier.mutex_);
    assert(notifier.pending_ > 0);
    --notifier.pending_;
    notifier.drained_.notify_all();
    return 0;
}

int DesktopNotifier::on_action(sd_bus_message* signal, void* self, sd_bus_error* /*error*/) {
    auto& notifier = *static_cast<DesktopNotifier*>(self);
    std::uint32_t id = 0;
    const char* action = nullptr;
    if (sd_bus_message_read(signal, "us", &id, &action) < 0 || action == nullptr) return 0;
    // Other programs' notices are clicked on the same bus.
    if (!notifier.ours_.contains(id) || std::string_view(action) != default_action) return 0;
    notifier.activate_window();
    return 0;
}

// Not counted in pending_, so flush() does not wait for it. A refusal arrives in the reply
// handler; a call that could not be queued is reported after it.
void DesktopNotifier::activate_window() {
    // Asynchronous, with the bus free to start the window: its start may take
    // longer than this thread should wait.
    const int rc = sd_bus_call_method_async(
        bus_.get(), nullptr, window_application_id, window_application_path, "org.freedesktop.Application",
        "Activate",
        [](sd_bus_message* reply, void* self, sd_bus_error*) {
            auto& notifier = *static_cast<DesktopNotifier*>(self);
            if (sd_bus_message_is_method_error(reply, nullptr) && notifier.on_failure_) {
                notifier.on_failure_(reply_failure(reply, "window not opened"));
            }
            return 0;
        },
        this, "a{sv}", 0);
    if (rc < 0 && on_failure_) on_failure_(Error{"window not opened: " + errno_error(-rc).message, -rc});
}

}  // namespace vantrel::platform

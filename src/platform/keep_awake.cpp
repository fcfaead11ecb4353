/*
 * Builds the colon-separated kinds from a request, passes them to logind's Inhibit call over the
 * system bus and turns the descriptor in the reply into a handle. The caller owns that handle, and
 * destroying it closes the descriptor, which ends the inhibition. A failure at any step comes back
 * as an error, with no handle made.
 */
#include "platform/keep_awake.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/errno_error.h"
#include "common/unique_fd.h"
#include "platform/system_bus.h"

namespace vantrel::platform {

namespace {

// The inhibitor lasts as long as logind's file descriptor stays open.
class InhibitorLock final : public KeepAwakeHandle {
public:
    explicit InhibitorLock(int fd) : fd_(fd) {}

private:
    UniqueFd fd_;
};

}  // namespace

std::string inhibitor_kinds(const KeepAwakeRequest& request) {
    std::string kinds;
    const auto add = [&](std::string_view kind) {
        if (!kinds.empty()) kinds += ':';
        kinds += kind;
    };
    if (request.prevent_system_sleep) add("sleep");
    // Both flags map to one kind, added once: the default flags give "sleep:idle",
    // keep_display_awake alone gives "idle", and no flag gives an empty string.
    if (request.prevent_idle_sleep || request.keep_display_awake) add("idle");
    return kinds;
}

Result<std::unique_ptr<KeepAwakeHandle>> logind_keep_awake(const KeepAwakeRequest& request) {
    auto bus = open_system_bus();
    if (!bus) return bus.error();

    BusError error;
    sd_bus_message* raw_reply = nullptr;
    const int rc = sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "Inhibit", &error.value, &raw_reply, "ssss",
                                      inhibitor_kinds(request).c_str(), request.application_name.c_str(),
                                      request.reason.c_str(), "block");
    const BusMessage reply(raw_reply);
    if (rc < 0) return bus_failure(error, rc);

    int fd = -1;
    // sd-bus returns its errors as negative errno values and not through errno, hence the sign
    // change.
    if (int read = sd_bus_message_read(reply.get(), "h", &fd); read < 0) return errno_error(-read);
    // The descriptor belongs to the reply message; keep a copy of our own.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return errno_error(errno);
    return std::unique_ptr<KeepAwakeHandle>(std::make_unique<InhibitorLock>(own));
}

}  // namespace vantrel::platform

// The small sd-bus layer shared by the modules that talk to system services
// (logind, firewalld) and to this user's session (the user's service
// manager, the backup service): owners for a bus connection and a message,
// an sd_bus_error freed on every path, and the error worded as the service
// words it. Any thread; one connection per caller.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

#include "common/result.h"

namespace vantrel::platform {

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusConnection = std::unique_ptr<sd_bus, BusCloser>;
using BusMessage = std::unique_ptr<sd_bus_message, MessageUnref>;

// Frees an sd_bus_error on every path.
struct BusError {
    sd_bus_error value = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&value); }
};

// The service's own error text when it sent one, else the errno wording of `rc`.
Error bus_failure(const BusError& error, int rc);

// A connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured).
Result<BusConnection> open_system_bus();
// A connection to this user's session bus (DBUS_SESSION_BUS_ADDRESS, else
// the user bus in XDG_RUNTIME_DIR).
Result<BusConnection> open_user_bus();
// True when `name` has an owner on `bus`.
Result<bool> name_has_owner(sd_bus* bus, const char* name);

}  // namespace vantrel::platform

/*
 * Connects to the system or user bus and turns sd-bus's negative return codes into Error values.
 * The openers hand out owning connections, while name_has_owner borrows the raw pointer.
 */
#include "platform/system_bus.h"

#include <string>

#include "common/errno_error.h"

namespace vantrel::platform {

Error bus_failure(const BusError& error, int rc) {
    if (sd_bus_error_is_set(&error.value)) {
        // The error's name stands in when the service sent no message. sd-bus returns negated
        // errno values, so an rc of -13 is stored as code 13.
        return Error{std::string(error.value.message != nullptr ? error.value.message : error.value.name), -rc};
    }
    return errno_error(-rc);
}

Result<BusConnection> open_system_bus() {
    sd_bus* raw_bus = nullptr;
    if (int rc = sd_bus_open_system(&raw_bus); rc < 0) return errno_error(-rc);
    return BusConnection(raw_bus);
}

Result<BusConnection> open_user_bus() {
    sd_bus* raw_bus = nullptr;
    if (int rc = sd_bus_open_user(&raw_bus); rc < 0) return errno_error(-rc);
    return BusConnection(raw_bus);
}

Result<bool> name_has_owner(sd_bus* bus, const char* name) {
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    const int rc = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameHasOwner", &error.value, &raw_reply, "s", name);
    // Owned before rc is tested, so that each return below releases the reply.
    const BusMessage reply(raw_reply);
    if (rc < 0) return bus_failure(error, rc);
    int owned = 0;
    if (int read = sd_bus_message_read(reply.get(), "b", &owned); read < 0) return errno_error(-read);
    return owned != 0;
}

}  // namespace vantrel::platform

// A private dbus-daemon standing in for this user's session bus, for the
// life of the object: DBUS_SESSION_BUS_ADDRESS points at it. Users other
// than the daemon's own may connect, as on a bus shared by mistake, so that
// tests can show who a service answers. Test threads only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::testing {

class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Empty when the daemon did not start.
    const std::string& address() const { return address_; }

private:
    std::filesystem::path folder_;
    std::string address_;
    std::optional<std::string> previous_address_;
    pid_t daemon_pid_ = -1;
};

}  // namespace vantrel::testing

// python3-dbusmock on the session bus that DBUS_SESSION_BUS_ADDRESS names
// (a PrivateSessionBus), for the life of the object, and what its objects
// received: the desktop's notification server ("notification_daemon") or a
// bare object standing in for another program. Test threads only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/system_bus.h"

namespace vantrel::testing {

class MockSessionService {
public:
    // `arguments` follow "python3 -m dbusmock": "--template",
    // "notification_daemon", or a bus name, an object path and an interface.
    explicit MockSessionService(std::vector<std::string> arguments);
    ~MockSessionService();
    MockSessionService(const MockSessionService&) = delete;
    MockSessionService& operator=(const MockSessionService&) = delete;

    // Waits until `name` has an owner on the session bus.
    bool wait_for_name(const std::string& name) const;

private:
    pid_t mock_pid_ = -1;
};

// A Notify call as the notification server received it.
struct ReceivedNotice {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::string desktop_entry;  // the hint, empty when absent or not a string
    std::int32_t expire_timeout = 0;
};

// The Notify calls the mock notification server received, oldest first.
std::vector<ReceivedNotice> received_notices(sd_bus* bus);

// How many times the dbusmock object `path` of `name` was called `method`.
std::size_t calls_of(sd_bus* bus, const std::string& name, const std::string& path, const std::string& method);

}  // namespace vantrel::testing

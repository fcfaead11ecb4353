// Keeps the computer from sleeping while the backup service runs. On Linux a
// systemd-logind inhibitor lock ("sleep:idle", mode "block") taken over the
// system D-Bus, held for as long as the handle lives. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace vantrel::platform {

struct KeepAwakeRequest {
    bool keep_display_awake = false;
    bool prevent_idle_sleep = true;
    bool prevent_system_sleep = true;
    std::string reason;
    std::string application_name;
    std::string application_identifier;
};

// Releases what it holds when destroyed.
class KeepAwakeHandle {
public:
    virtual ~KeepAwakeHandle() = default;
};

using KeepAwakeProvider = std::function<Result<std::unique_ptr<KeepAwakeHandle>>(const KeepAwakeRequest&)>;

// The "what" list of a logind inhibitor for a request ("sleep:idle" for the
// service's request).
std::string inhibitor_kinds(const KeepAwakeRequest& request);

// Asks logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured) for an
// inhibitor lock. Fails when there is no system bus or no logind.
Result<std::unique_ptr<KeepAwakeHandle>> logind_keep_awake(const KeepAwakeRequest& request);

}  // namespace vantrel::platform

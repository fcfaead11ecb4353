// This user's own service manager (systemd --user), asked over the session
// bus: a unit's file state and activity, reloading unit files, enabling,
// disabling, starting and stopping a unit; and logind's lingering, which
// keeps the user's units running after the last logout. Failures carry the
// manager's own words. Any thread; each call opens its own connection.
#pragma once

#include <chrono>
#include <string>

#include "common/result.h"

namespace vantrel::platform {

struct UserUnitState {
    bool installed = false;  // the manager knows the unit's file
    bool enabled = false;    // started at each login
    bool active = false;     // running, or starting
};

Result<UserUnitState> query_user_unit(const std::string& unit);
// Reads the unit files and drop-ins again, as `systemctl --user daemon-reload`.
Status reload_user_units();
Status enable_user_unit(const std::string& unit);
Status disable_user_unit(const std::string& unit);
// Starts the unit, or restarts it when it runs, so that it reads its files again.
Status restart_user_unit(const std::string& unit);
Status start_user_unit(const std::string& unit);
// Asks the unit to stop and waits, until `deadline`, for it to be inactive.
Status stop_user_unit(const std::string& unit, std::chrono::milliseconds deadline);

// Whether logind keeps this user's units running with nobody logged in.
bool user_lingers();
// Asks logind to keep (or stop keeping) this user's units after logout; the
// desktop may ask the person to confirm.
Status set_user_lingering(bool linger);

}  // namespace vantrel::platform

// The start of the service and the switch to another folder while it runs,
// each in a fixed order, so that a start that is refused never harms a
// service that already serves the folder or holds the port:
//
//   1. the mount rule      refused: nothing written anywhere;
//   2. the folder lock     refused (another process holds it): nothing
//                          written, except the empty lock file at a
//                          folder's first start;
//   3. the port bound      refused (another program listens): the lock is
//      without listening   let go; the folder as in 2;
//   4. the folder prepared refused: the lock and the socket are let go; what
//                          the preparation's steps did stays (each is safe
//                          to repeat at the next start);
//   5. listening, serving  refused: as in 4.
//
// A switch takes steps 1, 2 and 4 on the new folder while the old one is
// still served; once it has switched, the old folder's lock is let go.
//
// A stop undoes a start in the reverse order: the chores, the address watch,
// the server (it stops accepting, cuts the connections in flight, lets the
// commits already running end), the store, the library count, the folder
// lock, the keep-awake lock. The folder stays chosen, and a later start on
// it or on another folder begins afresh.
// Failures are the window's texts; `platform::held_by_another_code` marks a
// folder or port held by another process. The caller's thread (the window's
// worker, or the headless server's main thread), one call at a time.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "service/service_state.h"

namespace vantrel::service {

// Starts serving the state's folder with `lan_ip` shown to the phone.
Status run_start_sequence(ServiceState& state, const std::string& lan_ip);

// Switches the running service to `folder`, which is not the served one.
Status switch_served_folder(ServiceState& state, const std::filesystem::path& folder);

// Stops the running service; once it returns, the port and the folder's lock
// are free. Cannot fail.
void stop_serving(ServiceState& state);

}  // namespace vantrel::service

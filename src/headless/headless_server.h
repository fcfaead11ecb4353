// The headless server: chooses a folder and starts the service exactly as
// the window would, prints the status and the QR payload and code, and runs
// until SIGINT or SIGTERM. Main thread only.
#pragma once

namespace vantrel::headless {

// Returns the process exit status: 0 after a signal, 1 when the folder, the
// start or the listener is refused, 2 for wrong arguments.
int run_headless_server(int argc, char** argv);

}  // namespace vantrel::headless

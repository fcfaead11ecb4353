// The headless server: chooses a folder and starts the service exactly as
// the window would, prints the status and the QR payload and code, and runs
// until SIGINT or SIGTERM. With --background (the user unit's command) the
// folder, its disk's identity and the picked address come from the
// remembered settings, and the start waits for that disk instead of
// failing; --remember writes those settings and the unit's drop-in.
// Main thread only.
#pragma once

namespace vantrel::headless {

// Returns the process exit status: 0 after a signal (also while waiting for
// the disk), 1 when the folder, the start or the listener is refused, 2 for
// wrong arguments or, with --background, no folder remembered or settings
// that cannot be read, 4 when another service holds the folder or another
// program the port.
int run_headless_server(int argc, char** argv);

}  // namespace vantrel::headless

// The desktop application: the logger with its three outputs, the service
// state, the plugins and commands, the single-instance guard and the window
// "main" with the embedded page; runs the main loop until the window closes.
// Returns the exit status (0 also for a second copy that handed over). Main
// thread only. The engine over this platform's backend (make_backend()).
#pragma once

namespace vantrel::shell {

int run(int argc, char** argv);

}  // namespace vantrel::shell

// Holds back SIGPIPE in the calling thread for the life of a guard, for
// writes to a socket that cannot take MSG_NOSIGNAL (sendfile(2)): a peer that
// hung up then gives the write EPIPE instead of killing the process. A SIGPIPE
// that such a write raises is taken back before the thread's mask is restored;
// one that was pending before is left alone. Cannot fail. Any thread; a guard
// belongs to the thread that made it.
#pragma once

#include <signal.h>

namespace vantrel::platform {

class SigpipeHeld {
public:
    SigpipeHeld();
    ~SigpipeHeld();
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t previous_mask_{};
    bool was_blocked_ = false;  // the thread held it back already: nothing to undo
    bool was_pending_ = false;  // pending before the guard: not ours to take
};

}  // namespace vantrel::platform

/*
 * The constructor notes whether SIGPIPE was pending or blocked and then blocks it; the destructor
 * uses both notes to decide what to undo. Guards may nest: an inner one finds the signal blocked
 * and leaves it to the outer.
 */
#include "platform/sigpipe_held.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace vantrel::platform {

namespace {

sigset_t only_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeHeld::SigpipeHeld() {
    const sigset_t set = only_sigpipe();
    was_pending_ = sigpipe_pending();
    (void)pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
    was_blocked_ = sigismember(&previous_mask_, SIGPIPE) == 1;
}

SigpipeHeld::~SigpipeHeld() {
    if (was_blocked_) return;
    if (!was_pending_ && sigpipe_pending()) {
        // A write under this guard raised it: take it before it can arrive.
        const sigset_t set = only_sigpipe();
        // With a zero timeout the call returns at once, even if the signal is gone.
        const timespec no_wait{0, 0};
        int taken = 0;
        do {
            taken = sigtimedwait(&set, nullptr, &no_wait);
        } while (taken < 0 && errno == EINTR);
    }
    (void)pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

}  // namespace vantrel::platform

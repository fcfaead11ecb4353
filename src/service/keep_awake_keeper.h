// The keep-awake lock of a running service, held only while it helps: while
// a transfer (an upload or a download) is in flight and for a quiet time
// after the last one ended, or for the service's whole run when the person
// chose to keep the computer awake ("保持电脑唤醒，以便随时备份").
//
// States: released -> held when a transfer begins (or "always" is set) ->
// released once no transfer has run for the quiet time (and "always" is off),
// or when the keeper ends. A refused request is logged once and not asked
// again until the lock is no longer wanted; the service goes on either way.
//
// The transfers' hook only records what changed and wakes the keeper's own
// thread, which asks logind: a slow or missing logind never holds up a
// network thread, and the lock is taken as soon as that thread runs, not at
// the next tick of a poll. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/keep_awake.h"

namespace vantrel::service {

// How long a phone's backup session lasts after its last transfer ended:
// the keep-awake lock is held this long after the last transfer.
inline constexpr std::chrono::minutes session_quiet_time{5};

class KeepAwakeKeeper {
public:
    using Clock = std::chrono::steady_clock;

    // `provider` empty: no keep-awake service on this platform (each wanted
    // lock is then logged as refused).
    KeepAwakeKeeper(platform::KeepAwakeProvider provider, Clock::duration quiet_time, bool always);
    // Lets the lock go and ends the thread.
    ~KeepAwakeKeeper();
    KeepAwakeKeeper(const KeepAwakeKeeper&) = delete;
    KeepAwakeKeeper& operator=(const KeepAwakeKeeper&) = delete;

    // The transfers' activity hook: true when the first begins, false when
    // the last ends. Returns at once.
    void transfers_changed(bool busy);
    // Holds the lock for as long as the keeper lives (true), or only around
    // transfers (false). Returns at once.
    void set_always(bool always);
    // Whether the lock is held now.
    bool held() const;

    // The request the service makes to logind.
    static platform::KeepAwakeRequest request();

private:
    void loop();
    bool wanted(Clock::time_point now) const;

    const platform::KeepAwakeProvider provider_;
    const Clock::duration quiet_time_;

    // Guards every field below; the thread waits on wake_ under it and never
    // holds it while it asks the provider.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool always_;
    bool busy_ = false;
    std::optional<Clock::time_point> quiet_until_;  // the quiet time after the last transfer ends here
    bool refused_ = false;  // asked while wanted and refused: not asked again until no longer wanted
    bool stopping_ = false;
    std::unique_ptr<platform::KeepAwakeHandle> handle_;
    std::thread thread_;  // last: started once every field above is ready
};

}  // namespace vantrel::service

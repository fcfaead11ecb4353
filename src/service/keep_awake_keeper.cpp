/*
 * Keeps a sleep inhibitor in step with what the service wants. Callers only change flags under the
 * mutex and wake the thread. The thread compares wanted() with handle_, takes or releases the lock
 * with the mutex free, and then looks at the flags again, because they may have changed meanwhile.
 */
#include "service/keep_awake_keeper.h"

#include <string>
#include <utility>

#include "common/app_info.h"
#include "logging/log.h"

namespace vantrel::service {

using logging::Target;

KeepAwakeKeeper::KeepAwakeKeeper(platform::KeepAwakeProvider provider, Clock::duration quiet_time, bool always)
    : provider_(std::move(provider)), quiet_time_(quiet_time), always_(always), thread_([this] { loop(); }) {}

KeepAwakeKeeper::~KeepAwakeKeeper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A provider call in progress is waited for here. Once the thread has ended, handle_ can be
    // used without the mutex.
    thread_.join();
    if (handle_) logging::info(Target::lib, "已解除防休眠");
    handle_.reset();
}

platform::KeepAwakeRequest KeepAwakeKeeper::request() {
    platform::KeepAwakeRequest request;
    request.keep_display_awake = false;
    request.prevent_idle_sleep = true;
    request.prevent_system_sleep = true;
    request.reason = "Vantrel备份服务运行中";
    request.application_name = std::string(product_name);
    request.application_identifier = std::string(application_identifier);
    return request;
}

void KeepAwakeKeeper::transfers_changed(bool busy) {
    {
        std::lock_guard lock(mutex_);
        // Only the end of a transfer starts the quiet time, not the first
        // word of a hook that finds none in flight.
        if (busy_ && !busy) quiet_until_ = Clock::now() + quiet_time_;
        busy_ = busy;
    }
    wake_.notify_all();
}

void KeepAwakeKeeper::set_always(bool always) {
    {
        std::lock_guard lock(mutex_);
        always_ = always;
    }
    wake_.notify_all();
}

bool KeepAwakeKeeper::held() const {
    std::lock_guard lock(mutex_);
    return handle_ != nullptr;
}

// Called with mutex_ held. The quiet time excludes its end point, so a wake exactly then finds the
// lock unwanted.
bool KeepAwakeKeeper::wanted(Clock::time_point now) const {
    return always_ || busy_ || (quiet_until_ && now < *quiet_until_);
}

void KeepAwakeKeeper::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!wanted(Clock::now())) {
            // The wanted spell is over, so the next one may ask the provider again.
            refused_ = false;
            if (handle_) {
                // Moved out under the mutex, so held() is false from here on, even while the
                // release itself is still running.
                auto released = std::move(handle_);
                lock.unlock();
                released.reset();
                logging::info(Target::lib, "已解除防休眠");
                lock.lock();
                continue;
            }
            wake_.wait(lock);
            continue;
        }
        if (!handle_ && !refused_) {
            // Asked without the lock: logind may be slow, and the hook must
            // never wait for it.
            lock.unlock();
            auto taken = provider_ ? provider_(request())
                                   : Result<std::unique_ptr<platform::KeepAwakeHandle>>(
                                         Error{"no keep-awake service on this platform"});
            if (taken) {
                logging::info(Target::lib, "已启用防休眠");
            } else {
                logging::warn(Target::lib, "启用防休眠失败（不影响服务）: {}", taken.error().message);
            }
            lock.lock();
            if (taken) {
                // Kept even if the wish ended during the call: the next round sees that and
                // releases it.
                handle_ = std::move(*taken);
            } else {
                refused_ = true;
            }
            continue;
        }
        // Wanted and settled: wait for a change, or for the quiet time to end.
        if (always_ || busy_ || !quiet_until_) {
            wake_.wait(lock);
        } else {
            // With a five-minute quiet time and the last transfer ending at 10:00, the thread
            // wakes at 10:05 and releases. A transfer beginning at 10:03 sets busy_ and wakes it
            // earlier, and the lock stays held.
            wake_.wait_until(lock, *quiet_until_);
        }
    }
}

}  // namespace vantrel::service

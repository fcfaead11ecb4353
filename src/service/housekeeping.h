// The running service's periodic chores (watching the backup disk, the sweep
// of waiting parts, the expiry of kept versions) on one thread of their own.
// Each task runs at its own interval, first one interval after it was added
// (or at once, when asked);
// tasks run one at a time, outside the runner's lock. A task that throws is
// logged and the others go on.
//
// States: idle (no task, no thread) -> running (tasks, a thread, started by
// the first add) -> idle again at stop(), which waits for a task in progress
// and drops every task (and what they hold), so that a service stopped and
// started again begins with its own chores only; an add while a stop is in
// progress is ignored. Any thread may add tasks or stop; a task must not stop
// its own runner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::service {

class Housekeeping {
public:
    using Clock = std::chrono::steady_clock;

    Housekeeping() = default;
    ~Housekeeping();
    Housekeeping(const Housekeeping&) = delete;
    Housekeeping& operator=(const Housekeeping&) = delete;

    // When a task first runs: one interval after it was added, or at once.
    enum class FirstRun { after_interval, now };

    void add(std::string name, Clock::duration every, std::function<void()> task,
             FirstRun first = FirstRun::after_interval);
    // Runs every task once on the caller's thread, in the order added (tests).
    void run_all_now();
    // Ends the thread after the task in progress and drops every task; a
    // later add starts afresh.
    void stop();
    // How many tasks are kept (tests).
    std::size_t tasks() const;

private:
    struct Task {
        std::string name;
        Clock::duration every;
        Clock::time_point due;
        std::function<void()> run;
    };
    void loop();
    static void run_guarded(const std::string& name, const std::function<void()>& task);

    // Guards tasks_, stopping_ and thread_; the loop waits on wake_ under it.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Task> tasks_;
    bool stopping_ = false;
    std::thread thread_;
    // Held while a task runs, so that run_all_now and the loop take turns.
    std::mutex running_;
    // Held through stop(), so that two stops take turns; taken before mutex_.
    std::mutex stopping_turn_;
};

}  // namespace vantrel::service

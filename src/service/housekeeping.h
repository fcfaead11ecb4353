// Periodic housekeeping while the service runs: named tasks that run one
// after another on a thread of its own, every interval, until the runner is
// stopped or destroyed. A task that throws is logged and the others go on.
// Add tasks before start(); start() and stop() from one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::service {

inline constexpr std::chrono::hours housekeeping_interval{1};

class Housekeeping {
public:
    using Task = std::function<void()>;

    explicit Housekeeping(std::chrono::milliseconds interval = housekeeping_interval);
    ~Housekeeping();
    Housekeeping(const Housekeeping&) = delete;
    Housekeeping& operator=(const Housekeeping&) = delete;

    void add(std::string name, Task task);
    // The first round runs one interval after the start.
    void start();
    // Waits for a round in progress to end; no round runs afterwards.
    void stop();
    bool started() const { return thread_.joinable(); }

private:
    struct Named {
        std::string name;
        Task task;
    };
    void run();

    const std::chrono::milliseconds interval_;
    std::vector<Named> tasks_;  // fixed once started
    std::mutex mutex_;          // guards stopping_, the runner's wake-up condition
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vantrel::service

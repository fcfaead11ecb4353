#include "service/housekeeping.h"

#include <algorithm>

namespace vantrel::service {

Housekeeping::~Housekeeping() { stop(); }

void Housekeeping::add(std::string name, Clock::duration every, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(Task{std::move(name), every, Clock::now() + every, std::move(task)});
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    wake_.notify_all();
}

void Housekeeping::run_all_now() {
    std::vector<std::function<void()>> all;
    {
        std::lock_guard lock(mutex_);
        for (const auto& task : tasks_) all.push_back(task.run);
    }
    std::lock_guard turn(running_);
    for (const auto& task : all) task();
}

void Housekeeping::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
}

void Housekeeping::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto next = std::min_element(tasks_.begin(), tasks_.end(),
                                           [](const Task& a, const Task& b) { return a.due < b.due; });
        if (next == tasks_.end()) {
            wake_.wait(lock);
            continue;
        }
        if (Clock::now() < next->due) {
            wake_.wait_until(lock, next->due);
            continue;
        }
        next->due = Clock::now() + next->every;
        auto task = next->run;
        lock.unlock();
        {
            std::lock_guard turn(running_);
            task();
        }
        lock.lock();
    }
}

}  // namespace vantrel::service

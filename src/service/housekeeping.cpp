/*
 * Runs named tasks on one lazily started thread that sleeps until the earliest due time. The task
 * list is touched only under mutex_, while tasks run under running_ with mutex_ free, so a task
 * may add others. stop() raises a flag, joins the thread, and only then empties the list and
 * lowers the flag.
 */
#include "service/housekeeping.h"

#include <algorithm>
#include <exception>

#include "logging/log.h"

namespace vantrel::service {

Housekeeping::~Housekeeping() { stop(); }

void Housekeeping::add(std::string name, Clock::duration every, std::function<void()> task, FirstRun first) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // a stop in progress drops every task anyway
    const auto due = first == FirstRun::now ? Clock::now() : Clock::now() + every;
    tasks_.push_back(Task{std::move(name), every, due, std::move(task)});
    // The new thread blocks on mutex_ until this add returns, so it finds the task in the list.
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    // The new task may be due before the one the loop is sleeping for.
    wake_.notify_all();
}

void Housekeeping::run_all_now() {
    std::vector<std::pair<std::string, std::function<void()>>> all;
    {
        std::lock_guard lock(mutex_);
        for (const auto& task : tasks_) all.emplace_back(task.name, task.run);
    }
    // Held for the whole batch, so the loop cannot slip a task in between. A task must not call
    // run_all_now: it would wait for its own turn.
    std::lock_guard turn(running_);
    for (const auto& [name, task] : all) run_guarded(name, task);
}

void Housekeeping::run_guarded(const std::string& name, const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        logging::error(logging::Target::lib, "定期维护任务失败: {}: {}", name, e.what());
    } catch (...) {
        logging::error(logging::Target::lib, "定期维护任务失败: {}", name);
    }
}

void Housekeeping::stop() {
    std::lock_guard turn(stopping_turn_);
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Moved out so that the join happens without mutex_, which the loop needs to see the flag.
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
    // Dropped outside the lock: a task may hold a watch whose end waits for
    // its own callback.
    std::vector<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped = std::move(tasks_);
        tasks_.clear();
        stopping_ = false;
    }
}

std::size_t Housekeeping::tasks() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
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
        // A copy: an add() while the loop waits may move the tasks.
        if (const Clock::time_point due = next->due; Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        // Counted from this start, so missed runs do not pile up: a ten-minute task that starts
        // three minutes late is next due ten minutes after that late start.
        next->due = Clock::now() + next->every;
        auto task = next->run;
        const std::string name = next->name;
        lock.unlock();
        {
            std::lock_guard turn(running_);
            run_guarded(name, task);
        }
        lock.lock();
    }
}

}  // namespace vantrel::service

/*
 * Hands jobs from other threads to one thread through a locked queue. run() sleeps until a job or
 * a stop arrives, and returns only when stopping with the queue empty.
 */
#include "shell/serial_worker.h"

namespace vantrel::shell {

// The thread starts at once, so thread_ must stay the last member, after those run() uses.
SerialWorker::SerialWorker() : thread_([this] { run(); }) {}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SerialWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void SerialWorker::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, and nothing left to run
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs without the lock, so a job may itself call post().
        job();
    }
}

}  // namespace vantrel::shell

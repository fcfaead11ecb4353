#include "service/housekeeping.h"

#include <exception>

#include "logging/log.h"

namespace vantrel::service {

Housekeeping::Housekeeping(std::chrono::milliseconds interval) : interval_(interval) {}

Housekeeping::~Housekeeping() { stop(); }

void Housekeeping::add(std::string name, Task task) { tasks_.push_back({std::move(name), std::move(task)}); }

void Housekeeping::start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this] { run(); });
}

void Housekeeping::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Housekeeping::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
        }
        for (const auto& [name, task] : tasks_) {
            try {
                task();
            } catch (const std::exception& e) {
                logging::error(logging::Target::lib, "定期维护任务失败: {}: {}", name, e.what());
            } catch (...) {
                logging::error(logging::Target::lib, "定期维护任务失败: {}", name);
            }
        }
    }
}

}  // namespace vantrel::service

/*
 * Carries log records from the logging threads to the window. The sink copies each record's text,
 * gives it a bridge number and pushes it. A push into an empty queue asks for a drain, which hands
 * out records together with the count dropped since the one before.
 */
#include "shell/window_log.h"

#include <iterator>

namespace vantrel::shell {

int bridge_level(logging::Level level) {
    switch (level) {
        case logging::Level::trace: return 1;
        case logging::Level::debug: return 2;
        case logging::Level::info: return 3;
        case logging::Level::warn: return 4;
        case logging::Level::error: return 5;
    }
    // Reached only by a value that no case names; it counts as info.
    return 3;
}

std::optional<logging::Level> level_from_bridge(int number) {
    switch (number) {
        case 1: return logging::Level::trace;
        case 2: return logging::Level::debug;
        case 3: return logging::Level::info;
        case 4: return logging::Level::warn;
        case 5: return logging::Level::error;
        default: return std::nullopt;
    }
}

WindowLogQueue::WindowLogQueue(std::size_t capacity, std::function<void()> schedule_drain)
    : capacity_(capacity), schedule_drain_(std::move(schedule_drain)) {
    waiting_.reserve(capacity_);
}

void WindowLogQueue::push(WindowRecord record) {
    bool was_empty = false;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.size() >= capacity_) {
            // Keep what is queued, so the window shows an unbroken run of
            // records followed by the count of the missing ones.
            ++dropped_since_drain_;
            ++total_dropped_;
            return;
        }
        was_empty = waiting_.empty();
        waiting_.push_back(std::move(record));
    }
    // Called after the lock is released, so the callback may use the queue. Three pushes before a
    // drain make one call, from the first.
    if (was_empty) schedule_drain_();
}

WindowLogQueue::Drained WindowLogQueue::drain(std::size_t limit) {
    Drained drained;
    std::lock_guard lock(mutex_);
    if (waiting_.size() <= limit) {
        drained.records.swap(waiting_);
        // The swap left waiting_ without its reserved memory; taking it again here keeps push()
        // from growing the vector.
        waiting_.reserve(capacity_);
    } else {
        const auto end = waiting_.begin() + static_cast<std::ptrdiff_t>(limit);
        drained.records.assign(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(end));
        waiting_.erase(waiting_.begin(), end);
        // The queue is not empty now, so later pushes schedule nothing and the caller must come
        // back. With 5 waiting and a limit of 2, two go out and three stay.
        drained.more = true;
    }
    drained.dropped = dropped_since_drain_;
    dropped_since_drain_ = 0;
    return drained;
}

std::uint64_t WindowLogQueue::total_dropped() const {
    std::lock_guard lock(mutex_);
    return total_dropped_;
}

namespace {

logging::Level level_of(spdlog::level::level_enum level) {
    switch (level) {
        // The bridge has no number above error, so critical shares it.
        case spdlog::level::critical:
        case spdlog::level::err: return logging::Level::error;
        case spdlog::level::warn: return logging::Level::warn;
        case spdlog::level::info: return logging::Level::info;
        case spdlog::level::debug: return logging::Level::debug;
        default: return logging::Level::trace;
    }
}

}  // namespace

void WindowLogSink::sink_it_(const spdlog::details::log_msg& msg) {
    // The payload is only a view into the logger's buffer, so the text is copied to outlast this
    // call.
    queue_->push({std::string(msg.payload.data(), msg.payload.size()), bridge_level(level_of(msg.level))});
}

}  // namespace vantrel::shell

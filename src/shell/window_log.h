// The logger's window output: every record, from any thread, enters a bounded
// queue without waiting on the main loop, and the main loop drains it into
// window events {message, level} in the order the records were logged. When
// the queue is full the new record is dropped and counted; the drain reports
// the count so the window can say how many it missed. Any thread.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/log.h"

namespace vantrel::shell {

// A record as the window receives it; `level` in the bridge's numbering
// (Trace 1, Debug 2, Info 3, Warn 4, Error 5).
struct WindowRecord {
    std::string message;
    int level = 3;
};

// The bridge's number of a level, and back (absent outside 1 to 5).
int bridge_level(logging::Level level);
std::optional<logging::Level> level_from_bridge(int number);

class WindowLogQueue {
public:
    // `schedule_drain` is called (from the pushing thread) when the queue turns
    // from empty to non-empty; it must make the main loop call drain() soon.
    WindowLogQueue(std::size_t capacity, std::function<void()> schedule_drain);

    // Adds a record, or drops it when `capacity` records are waiting.
    void push(WindowRecord record);

    struct Drained {
        std::vector<WindowRecord> records;
        // Records dropped since the previous drain because the queue was full.
        std::uint64_t dropped = 0;
        // Records still waiting: the caller drains again on a later turn of
        // the main loop (no new drain is scheduled for them).
        bool more = false;
    };
    // Takes at most `limit` waiting records, oldest first, so that one turn
    // of the main loop handles a bounded slice of a burst.
    Drained drain(std::size_t limit = SIZE_MAX);

    std::uint64_t total_dropped() const;

private:
    const std::size_t capacity_;
    const std::function<void()> schedule_drain_;
    mutable std::mutex mutex_;  // guards the three fields below; held only to push or swap
    std::vector<WindowRecord> waiting_;
    std::uint64_t dropped_since_drain_ = 0;
    std::uint64_t total_dropped_ = 0;
};

// The spdlog output that feeds a queue with each record's message and level.
class WindowLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit WindowLogSink(std::shared_ptr<WindowLogQueue> queue) : queue_(std::move(queue)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::shared_ptr<WindowLogQueue> queue_;
};

// The window event name of log records.
inline constexpr std::string_view log_event_name = "log://log";

}  // namespace vantrel::shell

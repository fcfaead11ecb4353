/*
 * Registers a spdlog sink for the life of a LogCapture and keeps each message it receives as text
 * without time stamp or line break. The queries work on a copy of the lines, so logging can go on
 * in other threads while a test searches them.
 */
#include "support/log_capture.h"

#include <algorithm>

#include "logging/log.h"

namespace vantrel::testing {

// The base sink holds mutex_ when it calls sink_it_(), which therefore must not lock it again;
// lines() is called from outside and must.
class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string line(formatted.data(), formatted.size());
        // Drop "[YYYY-MM-DD][HH:MM:SS]" (22 bytes) and the line break.
        if (line.size() >= 22) line.erase(0, 22);
        // Removing the line break is what lets has() compare whole lines.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines_.push_back(std::move(line));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;  // guarded by the base sink's mutex_
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { logging::add_sink(sink_); }

LogCapture::~LogCapture() { logging::remove_sink(sink_); }

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

bool LogCapture::has(std::string_view level, std::string_view target, std::string_view message) const {
    // For "INFO", "app" and "ready" this builds "[INFO][app] ready", the form the sink stores.
    const std::string wanted = "[" + std::string(level) + "][" + std::string(target) + "] " + std::string(message);
    const auto all = lines();
    return std::find(all.begin(), all.end(), wanted) != all.end();
}

std::size_t LogCapture::count_containing(std::string_view fragment) const {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& line) { return line.find(fragment) != std::string::npos; }));
}

}  // namespace vantrel::testing

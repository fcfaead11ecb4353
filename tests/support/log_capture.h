// Collects the log lines written while it lives, for tests that check the
// exact texts a module logs.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel::testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every captured line without its time stamp: "[LEVEL][target] message".
    std::vector<std::string> lines() const;
    // True when some line equals "[LEVEL][target] message" exactly.
    bool has(std::string_view level, std::string_view target, std::string_view message) const;
    // How many lines contain `fragment`.
    std::size_t count_containing(std::string_view fragment) const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace vantrel::testing

// The process-wide logger. Every record carries a level and a target (the
// module path that the log file shows) and goes to every installed output:
// standard output, the size-limited log file, and any sink a test or the
// window adds. Safe to call from any thread, before or after install().
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantrel::logging {

// `page` carries the records that the window's page sends through its log command.
enum class Target { lib, server, consistency, migrate, page, verify };
enum class Level { error, warn, info, debug, trace };

// "vantrel_lib", "vantrel_lib::server", ..., "vantrel_lib::page", "vantrel_lib::verify"
std::string_view target_name(Target target);
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
std::string_view level_name(Level level);

// One log line, with its line break: [YYYY-MM-DD][HH:MM:SS][LEVEL][target] message
std::string format_line(const std::tm& local_time, Level level, std::string_view target, std::string_view message);

inline constexpr std::uint64_t log_file_size_limit = 10'000'000;

struct Outputs {
    bool standard_output = true;
    // The log file; absent for no file.
    std::optional<std::filesystem::path> file;
    std::uint64_t file_size_limit = log_file_size_limit;
};

// Adds the outputs to the process-wide logger. Fails when the log file's
// folder cannot be created or the file cannot be opened.
Status install(const Outputs& outputs);

// Extra outputs (the window, a test's capture). Thread-safe.
void add_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The spdlog logger of a target; all of them share the same outputs.
spdlog::logger& logger_for(Target target);

template <class... Args>
void log(Level level, Target target, fmt::format_string<Args...> format, Args&&... args) {
    constexpr spdlog::level::level_enum levels[] = {spdlog::level::err, spdlog::level::warn, spdlog::level::info,
                                                    spdlog::level::debug, spdlog::level::trace};
    logger_for(target).log(levels[static_cast<int>(level)], format, std::forward<Args>(args)...);
}

template <class... Args>
void error(Target target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(Target target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(Target target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(Target target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(Target target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::trace, target, format, std::forward<Args>(args)...);
}

}  // namespace vantrel::logging

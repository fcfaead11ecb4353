/*
 * Routes log records from one logger per target to a shared set of outputs, all in one line
 * format. A record goes from the logger that logger_for() picks to the distributing sink, which
 * passes it to each attached sink, and that sink's LineFormatter builds the text. The registry
 * behind this is created on first use, so logging works before install(), but records reach no
 * output until a sink is added.
 */
#include "logging/log.h"

#include <spdlog/formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <array>
#include <system_error>

#include "common/errno_error.h"
#include "logging/size_limited_file_sink.h"

namespace vantrel::logging {

// This becomes the spdlog logger's name, which LineFormatter prints in the last bracket of the
// line. The return after the switch covers a value outside the enum.
std::string_view target_name(Target target) {
    switch (target) {
        case Target::lib: return "vantrel_lib";
        case Target::server: return "vantrel_lib::server";
        case Target::consistency: return "vantrel_lib::consistency";
        case Target::migrate: return "vantrel_lib::migrate";
        case Target::page: return "vantrel_lib::page";
        case Target::verify: return "vantrel_lib::verify";
    }
    return "vantrel_lib";
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
    }
    return "INFO";
}

// std::tm counts years from 1900 and months from 0, so a tm_mon of 0 prints as 01. The newline is
// part of the result, and the formatter adds none of its own.
std::string format_line(const std::tm& local_time, Level level, std::string_view target, std::string_view message) {
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", local_time.tm_year + 1900,
                       local_time.tm_mon + 1, local_time.tm_mday, local_time.tm_hour, local_time.tm_min,
                       local_time.tm_sec, level_name(level), target, message);
}

namespace {

// spdlog's critical has no level of its own here and is shown as ERROR; the default takes in trace
// and whatever else is left.
Level level_of(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err: return Level::error;
        case spdlog::level::warn: return Level::warn;
        case spdlog::level::info: return Level::info;
        case spdlog::level::debug: return Level::debug;
        default: return Level::trace;
    }
}

// Formats every record as the product's log line, in local time.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
        std::tm local{};
        // localtime_r fills the caller's struct, whereas localtime shares one buffer between
        // threads.
        localtime_r(&seconds, &local);
        const std::string line = format_line(local, level_of(msg.level),
                                             std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                             std::string_view(msg.payload.data(), msg.payload.size()));
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// All targets write through one distributing sink, so outputs added later
// reach every target at once.
struct Registry {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
    // Indexed by the Target's numeric value: a new target needs a larger array, a place in the
    // constructor's list and a case in target_name().
    std::array<std::shared_ptr<spdlog::logger>, 6> loggers;

    Registry() {
        outputs->set_formatter(std::make_unique<LineFormatter>());
        for (Target target : {Target::lib, Target::server, Target::consistency, Target::migrate, Target::page,
                              Target::verify}) {
            auto logger = std::make_shared<spdlog::logger>(std::string(target_name(target)), outputs);
            // The loggers filter nothing, where spdlog's default would drop debug and trace
            // records.
            logger->set_level(spdlog::level::trace);
            // Every record is flushed as it is written, so the last lines before a crash are not
            // left in a buffer.
            logger->flush_on(spdlog::level::trace);
            loggers[static_cast<std::size_t>(target)] = std::move(logger);
        }
    }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

spdlog::logger& logger_for(Target target) { return *registry().loggers[static_cast<std::size_t>(target)]; }

void add_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    // Each sink formats records for itself, and one attached later does not take over the
    // distributing sink's formatter; without this its lines would have spdlog's default layout.
    sink->set_formatter(std::make_unique<LineFormatter>());
    registry().outputs->add_sink(sink);
}

// Sinks are matched by pointer, so pass the same object that was given to add_sink().
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().outputs->remove_sink(sink); }

// Standard output is attached first and stays attached when the file step fails. Sinks add up, so
// a second call with standard output on would print each line twice.
Status install(const Outputs& outputs) {
    if (outputs.standard_output) add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    if (outputs.file) {
        std::error_code ec;
        // A folder that already exists is not an error here.
        std::filesystem::create_directories(outputs.file->parent_path(), ec);
        if (ec) return error_from(ec).with_context("cannot create the log folder");
        auto sink = SizeLimitedFileSink::open(*outputs.file, outputs.file_size_limit);
        if (!sink) return sink.error().with_context("cannot open the log file");
        add_sink(*sink);
    }
    return {};
}

}  // namespace vantrel::logging

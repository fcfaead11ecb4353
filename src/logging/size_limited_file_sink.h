// The log file output: appends whole lines, and before a line would push a
// non-empty file past the size limit, deletes the file and begins it anew
// with that line (no older log is kept). Thread-safe through spdlog's sink mutex.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vantrel::logging {

class SizeLimitedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens (creating if missing) `path` for appending.
    static Result<std::shared_ptr<SizeLimitedFileSink>> open(std::filesystem::path path, std::uint64_t size_limit);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    SizeLimitedFileSink(std::filesystem::path path, std::uint64_t size_limit, UniqueFd fd, std::uint64_t size);
    void start_new_file();

    std::filesystem::path path_;
    std::uint64_t size_limit_;
    UniqueFd fd_;
    std::uint64_t size_;
};

}  // namespace vantrel::logging

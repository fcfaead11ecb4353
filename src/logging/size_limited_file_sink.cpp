#include "logging/size_limited_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"
#include "common/file_io.h"

namespace vantrel::logging {

namespace {

UniqueFd open_for_append(const std::filesystem::path& path) {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
}

}  // namespace

Result<std::shared_ptr<SizeLimitedFileSink>> SizeLimitedFileSink::open(std::filesystem::path path,
                                                                     std::uint64_t size_limit) {
    UniqueFd fd = open_for_append(path);
    if (!fd.valid()) return errno_error(errno);
    struct stat info {};
    const std::uint64_t size = ::fstat(fd.get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return std::shared_ptr<SizeLimitedFileSink>(
        new SizeLimitedFileSink(std::move(path), size_limit, std::move(fd), size));
}

SizeLimitedFileSink::SizeLimitedFileSink(std::filesystem::path path, std::uint64_t size_limit, UniqueFd fd,
                                         std::uint64_t size)
    : path_(std::move(path)), size_limit_(size_limit), fd_(std::move(fd)), size_(size) {}

void SizeLimitedFileSink::start_new_file() {
    (void)fd_.close();
    ::unlink(path_.c_str());
    // Where the file cannot be deleted (a read-only folder), it is emptied.
    fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    size_ = 0;
}

void SizeLimitedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A file that could not be begun anew is tried again with the next line.
    if (!fd_.valid() || (size_ > 0 && size_ + line.size() > size_limit_)) start_new_file();
    if (!fd_.valid()) return;
    // A line that cannot be written is dropped; logging never fails the caller.
    (void)write_all(fd_.get(), std::string_view(line.data(), line.size()));
    size_ += line.size();
}

}  // namespace vantrel::logging

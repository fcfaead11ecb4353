// A file opened for reading in pieces, for streamed downloads. Failures come
// back as errors worded like the platform words them. One thread at a time
// may use a reader; it may move between threads (reads block on the disk).
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vantrel::http_api {

class FileReader {
public:
    static Result<FileReader> open(const std::filesystem::path& path);

    // Fills `into` as far as the file allows; 0 at the end of the file.
    Result<std::size_t> read(std::span<char> into);

private:
    explicit FileReader(int fd) : fd_(fd) {}
    UniqueFd fd_;
};

}  // namespace vantrel::http_api

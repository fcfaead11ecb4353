// A stored file opened for a download: its descriptor, which the server
// sends from with sendfile(2), and the identity of the version opened.
// Failures come back as errors worded like the platform words them. One
// thread at a time may use a reader; it may move between threads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "http_api/file_request.h"

namespace vantrel::http_api {

class FileReader {
public:
    // Opens the regular file at `names` below `root` with
    // platform::open_file_beneath: anything else (a directory) is an error,
    // and so is a symbolic link on the way (ELOOP).
    static Result<FileReader> open(const std::filesystem::path& root, const std::vector<std::string>& names);

    int fd() const { return fd_.get(); }
    // The version that was opened, read from the descriptor itself, so a
    // file replaced after the lookup cannot mix with the one being sent.
    const FileIdentity& identity() const { return identity_; }

private:
    FileReader(UniqueFd fd, const FileIdentity& identity) : fd_(std::move(fd)), identity_(identity) {}
    UniqueFd fd_;
    FileIdentity identity_;
};

}  // namespace vantrel::http_api

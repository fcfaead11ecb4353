// The backup folder opened once, for the writes of one operation: whatever is
// mounted at the folder's path later, the descriptor still leads to the
// folder that was opened. Writers that take paths are given path(),
// "/proc/self/fd/<N>", which the kernel resolves to the opened folder itself,
// never to the name's current target; log lines show shown() instead, the
// folder's own path. Keep the handle alive for as long as anything uses
// path(): a closed descriptor's number may name another file. Failures are
// the system's errors (ENOENT, ENOTDIR). Any thread.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vantrel::platform {

class BackupFolderHandle {
public:
    // Opens `folder` (O_DIRECTORY, O_CLOEXEC). Given another handle's path(),
    // it opens that same folder again and shows the same path.
    static Result<BackupFolderHandle> open(const std::filesystem::path& folder);

    BackupFolderHandle(BackupFolderHandle&& other) noexcept;
    BackupFolderHandle& operator=(BackupFolderHandle&&) = delete;
    BackupFolderHandle(const BackupFolderHandle&) = delete;
    BackupFolderHandle& operator=(const BackupFolderHandle&) = delete;
    ~BackupFolderHandle();

    int fd() const { return fd_.get(); }
    // "/proc/self/fd/<N>": the opened folder, for writers that take paths.
    const std::filesystem::path& path() const { return path_; }
    // The folder's path as it was opened, for log lines and the figures.
    const std::filesystem::path& shown() const { return shown_; }

private:
    BackupFolderHandle(UniqueFd fd, std::filesystem::path shown);

    UniqueFd fd_;
    std::filesystem::path path_;
    std::filesystem::path shown_;
};

// `path` with the "/proc/self/fd/<N>" of a live handle at its start replaced
// by the folder's own path, for log lines; any other path as it is.
std::filesystem::path shown_path(const std::filesystem::path& path);

}  // namespace vantrel::platform

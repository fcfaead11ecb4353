/*
 * Opens a folder, names it through its descriptor under /proc/self/fd, and keeps a process-wide
 * table from descriptor number to readable path. The constructor adds an entry and the destructor
 * removes it; shown_path() looks descriptor paths up under the same mutex. open() passes its
 * argument through shown_path() too, so a handle opened from another live handle's path() shows
 * the original folder.
 */
#include "platform/backup_folder_handle.h"

#include <charconv>
#include <map>
#include <mutex>
#include <string>

#include "platform/open_beneath.h"

namespace vantrel::platform {

namespace fs = std::filesystem;

namespace {

// The folders of the live handles, by descriptor, so that a log line can
// show the folder's own path.
struct ShownFolders {
    std::mutex mutex;  // guards by_fd
    std::map<int, fs::path> by_fd;
};

ShownFolders& shown_folders() {
    static ShownFolders folders;
    return folders;
}

fs::path fd_path(int fd) { return fs::path("/proc/self/fd") / std::to_string(fd); }

}  // namespace

Result<BackupFolderHandle> BackupFolderHandle::open(const fs::path& folder) {
    auto fd = open_folder_beneath(folder, {});
    if (!fd) return fd.error();
    return BackupFolderHandle(std::move(*fd), shown_path(folder));
}

// path_ is built from fd_, so fd_ must stay declared before it.
BackupFolderHandle::BackupFolderHandle(UniqueFd fd, fs::path shown)
    : fd_(std::move(fd)), path_(fd_path(fd_.get())), shown_(std::move(shown)) {
    auto& folders = shown_folders();
    std::lock_guard lock(folders.mutex);
    folders.by_fd[fd_.get()] = shown_;
}

// The table needs no change: its entry is keyed by the descriptor number, which moves along.
BackupFolderHandle::BackupFolderHandle(BackupFolderHandle&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), shown_(std::move(other.shown_)) {}

BackupFolderHandle::~BackupFolderHandle() {
    if (!fd_.valid()) return;
    auto& folders = shown_folders();
    std::lock_guard lock(folders.mutex);
    // Done while the descriptor is still open: once closed, its number could go to a new handle,
    // whose entry this would erase.
    folders.by_fd.erase(fd_.get());
}

fs::path shown_path(const fs::path& path) {
    auto part = path.begin();
    for (const char* name : {"/", "proc", "self", "fd"}) {
        if (part == path.end() || *part != name) return path;
        ++part;
    }
    if (part == path.end()) return path;
    const std::string number = part->string();
    int fd = -1;
    const auto [end, failed] = std::from_chars(number.data(), number.data() + number.size(), fd);
    // The whole component must be a number, so "7a" is left alone.
    if (failed != std::errc{} || end != number.data() + number.size()) return path;
    fs::path shown;
    {
        auto& folders = shown_folders();
        std::lock_guard lock(folders.mutex);
        const auto found = folders.by_fd.find(fd);
        if (found == folders.by_fd.end()) return path;
        shown = found->second;
    }
    // With 7 registered as /mnt/disk, /proc/self/fd/7/a/b becomes /mnt/disk/a/b.
    for (++part; part != path.end(); ++part) shown /= *part;
    return shown;
}

}  // namespace vantrel::platform

// The file-system calls of the upload pipeline behind one small interface, so
// that tests can make a write run out of space or a sync or rename fail.
// Every call returns the system's error as a result value. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vantrel::store {

class FileOps {
public:
    virtual ~FileOps() = default;

    // Creates the file new, or empties it if it exists, for writing; never
    // through a symbolic link (O_NOFOLLOW: ELOOP).
    virtual Result<UniqueFd> create(const std::filesystem::path& path) const;
    // Writes all of `data` at the file's position.
    virtual Status write_all(int fd, std::string_view data) const;
    // Starts writing back a range of dirty data without waiting for it.
    virtual Status start_writeback(int fd, std::uint64_t offset, std::uint64_t length) const;
    // Waits until a range handed to writeback earlier is on the disk.
    virtual Status wait_writeback(int fd, std::uint64_t offset, std::uint64_t length) const;
    // Makes the file's data durable (fdatasync).
    virtual Status sync_data(int fd) const;
    // Makes the file's data and its attributes durable (fsync): for a file
    // whose extended attributes must survive with its bytes.
    virtual Status sync_whole(int fd) const;
    // Sets a "user." extended attribute on the open file.
    virtual Status set_attribute(int fd, std::string_view name, std::string_view value) const;
    // Makes a directory's entries durable.
    virtual Status sync_directory(const std::filesystem::path& path) const;
    // rename(2): replaces `to` if it exists.
    virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
    // Swaps two existing names atomically; an error with code EINVAL or
    // ENOTSUP/EOPNOTSUPP when the file system cannot.
    virtual Status exchange(const std::filesystem::path& a, const std::filesystem::path& b) const;
    // Sets the modification time; the access time stays.
    virtual Status set_modified_time(const std::filesystem::path& path, std::int64_t seconds) const;
    // Makes a file's data and attributes durable (fsync).
    virtual Status sync_file(const std::filesystem::path& path) const;
    // Creates a directory with its missing parents; true when it was created.
    virtual Result<bool> make_directories(const std::filesystem::path& path) const;
    // unlink(2).
    virtual Status remove(const std::filesystem::path& path) const;
};

// The real calls.
const FileOps& system_file_ops();

// Makes the folder `relative` below `folder` with its missing parents, as
// `ops` makes folders, and checks before and after that no part of it is a
// symbolic link, so that nothing is ever written through one: a link fails
// with ELOOP ("<path> is a symbolic link"), logged with where it points.
// True when the folder was created.
Result<bool> make_folders_beneath(const FileOps& ops, const std::filesystem::path& folder,
                                  const std::filesystem::path& relative);

// Runs independent jobs at once, each on a thread of its own, and returns
// when all have ended, with each job's outcome in the given order. Meant for
// syncs: syncs that reach the disk together share its flushes (a journalling
// file system commits them in one transaction) instead of waiting for one
// flush each. Syncs whose order matters are never given together.
std::vector<Status> run_together(const std::vector<std::function<Status()>>& jobs);

// run_together for syncs that protect one thing: the first failure, if any.
Status sync_together(const std::vector<std::function<Status()>>& syncs);

}  // namespace vantrel::store

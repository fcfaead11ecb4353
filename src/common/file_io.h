// Whole reads and writes on a file descriptor, and the sync of a named
// file or folder: the loops go on after short
// reads and writes and after interruptions (EINTR). A failure is the errno
// error of the call that failed; what was written before it stays written.
// Any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantrel {

// The system calls the loops repeat; tests hand in calls that are cut short
// or interrupted.
using ReadCall = ssize_t (*)(int fd, void* buffer, std::size_t size);
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

inline constexpr std::size_t no_read_limit = std::numeric_limits<std::size_t>::max();

// Writes all of `data`.
Status write_all(int fd, std::string_view data, WriteCall write_call = ::write);

// send(2) with MSG_NOSIGNAL: a socket whose peer has gone fails with EPIPE
// instead of raising SIGPIPE. For write_all on sockets.
ssize_t send_without_signal(int fd, const void* data, std::size_t size);

// Reads until the end of the file. More than `limit` bytes fail with EFBIG.
Result<std::string> read_all(int fd, std::size_t limit = no_read_limit, ReadCall read_call = ::read);

// Makes the file or folder at `path` durable (fsync): its data and
// attributes, or a folder's entries. The error names no path.
Status sync_file_at(const std::filesystem::path& path);

// Opens `path` read-only and reads it whole, as read_all.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit = no_read_limit);

}  // namespace vantrel

/*
 * Repeats read and write calls until all the data is through, retrying those a signal interrupted.
 * The call itself is a parameter, so the same loop serves files and, with send_without_signal,
 * sockets.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/errno_error.h"
#include "common/unique_fd.h"

namespace vantrel {

Status write_all(int fd, std::string_view data, WriteCall write_call) {
    while (!data.empty()) {
        const ssize_t written = write_call(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        // A short write drops only what was taken: after 3 of 10 bytes the next call offers the
        // remaining 7.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

ssize_t send_without_signal(int fd, const void* data, std::size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL);
}

Result<std::string> read_all(int fd, std::size_t limit, ReadCall read_call) {
    std::string bytes;
    char piece[64 * 1024];
    for (;;) {
        const ssize_t got = read_call(fd, piece, sizeof piece);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (got == 0) return bytes;
        // Compares with the room left, since adding the sizes could overflow when there is no
        // limit. With a limit of 10 and 8 bytes held, 3 more fail and 2 pass.
        if (static_cast<std::size_t>(got) > limit - bytes.size()) return errno_error(EFBIG);
        bytes.append(piece, static_cast<std::size_t>(got));
    }
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return errno_error(errno);
    return read_all(file.get(), limit);
}

Status sync_file_at(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return errno_error(errno);
    if (::fsync(fd.get()) != 0) return errno_error(errno);
    // Closed explicitly so that an error from closing reaches the caller too.
    return fd.close();
}

}  // namespace vantrel

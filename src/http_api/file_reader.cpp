#include "http_api/file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"

namespace vantrel::http_api {

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error(errno);
    // Downloads read front to back: let the kernel read ahead generously.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return FileReader(fd);
}

Result<std::size_t> FileReader::read(std::span<char> into) {
    std::size_t filled = 0;
    while (filled < into.size()) {
        const ssize_t got = ::read(fd_.get(), into.data() + filled, into.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            // A short piece already read is sent; the error shows at the next read.
            if (filled > 0) break;
            return errno_error(errno);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

}  // namespace vantrel::http_api

#include "http_api/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"
#include "platform/open_beneath.h"

namespace vantrel::http_api {

Result<FileReader> FileReader::open(const std::filesystem::path& root, const std::vector<std::string>& names) {
    auto opened = platform::open_file_beneath(root, names);
    if (!opened) return opened.error();
    UniqueFd fd = std::move(*opened);
    // Opened with O_NONBLOCK, against a FIFO; a regular file's reads ignore it.
    struct stat metadata {};
    if (::fstat(fd.get(), &metadata) != 0) return errno_error(errno);
    // Downloads read front to back: let the kernel read ahead generously.
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return FileReader(std::move(fd), FileIdentity::of(metadata));
}

}  // namespace vantrel::http_api

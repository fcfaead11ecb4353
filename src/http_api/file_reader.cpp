#include "http_api/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"

namespace vantrel::http_api {

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return errno_error(errno);
    struct stat metadata {};
    if (::fstat(fd.get(), &metadata) != 0) return errno_error(errno);
    if (!S_ISREG(metadata.st_mode)) return errno_error(EISDIR);
    // Downloads read front to back: let the kernel read ahead generously.
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return FileReader(std::move(fd), FileIdentity::of(metadata));
}

}  // namespace vantrel::http_api

/*
 * Gives up ownership of a descriptor before closing it, so that a second close finds nothing to
 * do.
 */
#include "common/unique_fd.h"

#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"

namespace vantrel {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() { (void)close(); }

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

Status UniqueFd::close() {
    if (fd_ < 0) return {};
    const int fd = release();
    // On Linux the descriptor is already gone when close reports EINTR, so this counts as success
    // and is not retried.
    if (::close(fd) != 0 && errno != EINTR) return errno_error(errno);
    return {};
}

}  // namespace vantrel

/*
 * Calls write until the range is used up, cutting off what each call took; empty data succeeds
 * without a call.
 */
#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"

namespace vantrel {

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            // Nothing was taken by the interrupted call, so the same range is tried again.
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace vantrel

#include "platform/io_priority.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"

namespace vantrel::platform {

namespace {

// From linux/ioprio.h, which not every set of headers carries.
constexpr int ioprio_who_process = 1;
constexpr int ioprio_class_idle = 3;
constexpr int ioprio_class_shift = 13;

}  // namespace

Status use_idle_io_priority() {
    // Who 0 with IOPRIO_WHO_PROCESS is the calling thread, not the process.
    if (::syscall(SYS_ioprio_set, ioprio_who_process, 0, ioprio_class_idle << ioprio_class_shift) != 0) {
        return errno_error(errno);
    }
    return {};
}

}  // namespace vantrel::platform

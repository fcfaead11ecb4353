// The calling thread's I/O priority: the idle class gets the disk only when
// no other process asks for it, so that a background reader of the backup
// disk (the verifier) leaves the uploads their speed. Linux's ioprio_set;
// fails with its error (the scheduler may ignore the class, which is no
// failure). Any thread, for itself.
#pragma once

#include "common/result.h"

namespace vantrel::platform {

Status use_idle_io_priority();

}  // namespace vantrel::platform

// Writes all of a byte range to a file descriptor, going on after short
// writes and interruptions. Returns the errno error of the write that failed
// (what was written before it stays written). Any thread.
#pragma once

#include <string_view>

#include "common/result.h"

namespace vantrel {

Status write_all(int fd, std::string_view data);

}  // namespace vantrel

// Turns operating-system failures into `Error` values worded like the
// platform words them ("No such file or directory (os error 2)").
#pragma once

#include <filesystem>
#include <system_error>

#include "common/result.h"

namespace vantrel {

// The error for a failed system call whose errno is `errnum`.
Error errno_error(int errnum);

// The error for a std::error_code reported by <filesystem>.
Error error_from(const std::error_code& ec);

}  // namespace vantrel

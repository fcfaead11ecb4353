// Directory creation and file copying through the system calls themselves, so
// that a failure carries the call's own error ("File exists" where a file
// stands in the way of a directory, "Is a directory" where a copy would land
// on one). Any thread.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace vantrel::platform {

// Creates `path` and its missing parents (mode 0777 less the umask). True when
// `path` itself was created, false when it already was a directory.
Result<bool> create_directories(const std::filesystem::path& path);

// Copies the bytes of the regular file `from` to `to`, created or emptied,
// never through a symbolic link at `to` (ELOOP).
Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vantrel::platform

// The process's open-files limit: raise_open_files_limit() lifts the soft
// limit to the hard one, as a server that holds a descriptor per connection
// should at start. Fails with the system's error and leaves the limit as it
// was. Call it at start, before other threads open files.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace vantrel::platform {

struct OpenFilesLimit {
    std::uint64_t before = 0;  // the soft limit found
    std::uint64_t after = 0;   // the soft limit now
    std::uint64_t hard = 0;
};

Result<OpenFilesLimit> raise_open_files_limit();

// One log line's text for what raise_open_files_limit() did.
std::string describe(const OpenFilesLimit& limit);

}  // namespace vantrel::platform

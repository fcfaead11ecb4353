// The room on the file system that holds a folder: what an unprivileged
// writer may still use, and the whole size. Fails with the system's error.
// Any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace vantrel::platform {

struct DiskSpace {
    std::uint64_t free_bytes = 0;   // available to a process without privileges
    std::uint64_t total_bytes = 0;  // the file system's size
};

Result<DiskSpace> disk_space(const std::filesystem::path& folder);

}  // namespace vantrel::platform

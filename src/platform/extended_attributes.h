// Extended attributes in the "user." namespace: written on an open file,
// read from a file by its path, and whether a folder's file system takes
// them at all (exFAT does not). Failures are result values; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantrel::platform {

// Sets `name` (with its "user." prefix) on the open file `fd`.
Status set_user_attribute(int fd, std::string_view name, std::string_view value);

// The attribute's value; absent when the file has none of that name or its
// file system keeps no attributes.
Result<std::optional<std::string>> read_user_attribute(const std::filesystem::path& file, std::string_view name);

// Writes and reads back one attribute on a scratch file in `folder`, and
// removes the file: true when the value came back whole.
bool takes_user_attributes(const std::filesystem::path& folder);

}  // namespace vantrel::platform

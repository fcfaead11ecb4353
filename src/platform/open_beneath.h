// Opens a regular file for reading below a folder without ever leaving it:
// the path is given as its names one by one, each is opened relative to the
// one before and no symbolic link is followed, so neither "..", an absolute
// name nor a link can lead outside. Fails with the system's error (ELOOP
// for a link, EINVAL for a name that is not a plain name, EISDIR/EACCES for
// what is not a regular file). Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vantrel::platform {

Result<UniqueFd> open_file_beneath(const std::filesystem::path& root, const std::vector<std::string>& names);

}  // namespace vantrel::platform

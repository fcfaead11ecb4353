// Opens a file or folder below a folder without ever leaving it: the path is
// given as its names one by one, each is opened relative to the one before
// and no symbolic link is followed, so neither "..", an absolute name nor a
// link can lead outside. Fails with the system's error, and with ELOOP
// whenever a name on the way is a symbolic link, wherever it points (EINVAL
// for a name that is not a plain name, EISDIR/EACCES for what is not a
// regular file). The root itself is opened as the caller names it. Any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vantrel::platform {

// A regular file, opened for reading.
Result<UniqueFd> open_file_beneath(const std::filesystem::path& root, const std::vector<std::string>& names);

// A folder, opened for reading its entries (and as the base of *at calls);
// no names: the root itself.
Result<UniqueFd> open_folder_beneath(const std::filesystem::path& root, const std::vector<std::string>& names);

// The names of a relative path: its parts between "/", empty ones left out.
std::vector<std::string> names_of_path(std::string_view relative);

// A symbolic link met below a folder: where it lies and what it holds.
struct LinkBeneath {
    std::filesystem::path path;
    std::string target;
};

// The first symbolic link on the way to `names` below `root`; absent when
// there is none or the way cannot be read. For the log lines of those who
// were refused with ELOOP.
std::optional<LinkBeneath> first_link_beneath(const std::filesystem::path& root,
                                              const std::vector<std::string>& names);

// What the link at `path` holds; empty when it cannot be read.
std::string link_target(const std::filesystem::path& path);

}  // namespace vantrel::platform

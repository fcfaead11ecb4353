// Reads the metadata of stored files below one kind directory ("origin" or
// "compressed"), each looked up in its month folder's already opened handle
// rather than by walking its whole path again: the passes over every record
// (the rebuild, the library count) make one such lookup per file. No
// symbolic link is followed: a month folder or a file that is a link is
// absent, and reported to the pass's tally when it has one. A month folder
// that cannot be opened falls back to a walk below the kind directory.
// Absent when the file cannot be read. One thread per object.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "catalogue/stored_links.h"
#include "common/unique_fd.h"

namespace vantrel::catalogue {

class MonthFolderFiles {
public:
    // `links`, when given, outlives the object.
    explicit MonthFolderFiles(std::filesystem::path kind_dir, LinkTally* links = nullptr)
        : kind_dir_(std::move(kind_dir)), links_(links) {}

    // The metadata of `name` in the month folder `subdir` (directly in the
    // kind directory when `subdir` is empty); absent for a link.
    std::optional<struct stat> stat(std::string_view subdir, std::string_view name);

private:
    // The whole way walked below the kind directory, the file opened.
    std::optional<struct stat> stat_by_walk(std::string_view subdir, std::string_view name);

    std::filesystem::path kind_dir_;
    LinkTally* links_;
    // Handles of the month folders met so far; an invalid one when the
    // folder could not be opened.
    std::unordered_map<std::string, UniqueFd> folders_;
};

}  // namespace vantrel::catalogue

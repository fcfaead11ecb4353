// Reads the metadata of stored files below one kind directory ("origin" or
// "compressed"), each looked up in its month folder's already opened handle
// rather than by walking its whole path again: the passes over every record
// (the rebuild, the library count) make one such lookup per file. A month
// folder that cannot be opened falls back to the whole path. Absent when the
// file cannot be read. One thread per object.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/unique_fd.h"

namespace vantrel::catalogue {

class MonthFolderFiles {
public:
    explicit MonthFolderFiles(std::filesystem::path kind_dir) : kind_dir_(std::move(kind_dir)) {}

    // The metadata of `name` in the month folder `subdir` (directly in the
    // kind directory when `subdir` is empty), links followed.
    std::optional<struct stat> stat(std::string_view subdir, std::string_view name);

private:
    std::filesystem::path kind_dir_;
    // Handles of the month folders met so far; an invalid one when the
    // folder could not be opened.
    std::unordered_map<std::string, UniqueFd> folders_;
};

}  // namespace vantrel::catalogue

// Finds the backup folder that a chosen folder lies inside: a folder is
// refused as a backup folder when it is "origin", "compressed" or "staging"
// of a folder holding the catalogue, or anywhere below one, since photos
// would then be stored a second level down and the library would look empty.
// Reads the file system only; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::catalogue {

// The innermost backup folder that `folder` lies inside, with links
// resolved; none when `folder` is no such part of one (or cannot be resolved).
std::optional<std::filesystem::path> enclosing_backup_folder(const std::filesystem::path& folder);

// The text that refuses `folder` and offers `backup_folder` instead.
std::string nested_folder_refusal(const std::filesystem::path& backup_folder);

}  // namespace vantrel::catalogue

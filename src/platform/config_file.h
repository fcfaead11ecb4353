// The person's configuration files: where they live ($XDG_CONFIG_HOME,
// default ~/.config) and how one is replaced so that a reader sees the old
// file or the new one, never a part: a temporary file in the same folder,
// written and synced, renamed over the old one, the folder synced. Failures
// are the system's errors, with the path that failed in front. Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace vantrel::platform {

// $XDG_CONFIG_HOME when it is absolute, else $HOME/.config.
std::filesystem::path config_home();

// Replaces (or creates) `file` with `content`, with `mode` (before the
// umask is applied: the mode is set exactly). The folder must exist. A
// failure leaves the old file as it was and no temporary file behind.
Status replace_file_atomically(const std::filesystem::path& file, std::string_view content, mode_t mode);

// Removes `file` and syncs its folder; true when there was one.
Result<bool> remove_file_durably(const std::filesystem::path& file);

}  // namespace vantrel::platform

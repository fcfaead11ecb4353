// Where the per-user log file lives: $XDG_STATE_HOME (default ~/.local/state)
// joined with the application identifier. Any thread.
#pragma once

#include <filesystem>

namespace vantrel::platform {

std::filesystem::path log_directory();
// log_directory() joined with "vantrel.log".
std::filesystem::path log_file_path();

}  // namespace vantrel::platform

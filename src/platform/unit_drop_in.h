// The drop-in of the service's systemd user unit that opens the backup
// folder to it: the unit's sandbox makes the file system read-only outside
// the home folders, and the drop-in
// $XDG_CONFIG_HOME/systemd/user/vantrel-server.service.d/vantrel-folder.conf
// names the folder in ReadWritePaths=. The folder is the person's input and
// lands in a unit file, so it is written in the unit files' quoting: inside
// double quotes, '"' and '\' escaped with a backslash, '%' doubled (a
// specifier otherwise). What that quoting cannot carry is refused, never
// written: a control character (a newline would start a directive of its
// own) and bytes that are not UTF-8 (systemd drops the whole line). The
// manager reads the drop-in at its next reload (daemon-reload), which is the
// caller's to ask for. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantrel::platform {

inline constexpr std::string_view service_unit_name = "vantrel-server.service";

// The drop-in's path below `config_home`.
std::filesystem::path folder_drop_in_path(const std::filesystem::path& config_home);

// The drop-in's text for `folder` (an absolute path): "[Service]" and a
// ReadWritePaths= line whose "-" lets the unit start while the folder is
// away. Fails with EINVAL and a text naming the reason when the path cannot
// be written safely.
Result<std::string> folder_drop_in_text(const std::filesystem::path& folder);

// Writes the drop-in for `folder`, replacing any earlier one atomically
// (mode 0644), creating its folders.
Status write_folder_drop_in(const std::filesystem::path& config_home, const std::filesystem::path& folder);

// Removes the drop-in; true when there was one.
Result<bool> remove_folder_drop_in(const std::filesystem::path& config_home);

}  // namespace vantrel::platform

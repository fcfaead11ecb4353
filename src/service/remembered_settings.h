// What the background service remembers between runs, in one file a person
// can read and edit: $XDG_CONFIG_HOME/vantrel/vantrel-server.conf (default
// ~/.config/vantrel/...), mode 0600. The window writes it when its switch
// "后台持续备份（登录后自动开始）" goes on (remember_for_background); the
// unit's server (vantrel-server --background) reads it, and records the
// disk's identity there at the first start when none was remembered.
//
// The format: one `key=value` a line; blank lines and lines starting with
// '#' are comments. Keys: folder (an absolute path), disk_id (the content of
// the folder's ".vantrel-id": 32 hex digits), address (the LAN address the
// person picked, absent for the service's own choice), background (on or
// off). Blanks around the key and before the value are ignored; the value
// runs to the end of the line, with "\\" for a backslash and "\n" for a
// newline (a folder name may hold either). Keys this version does not know
// are kept, in order, when the file is written again; comments are not (the
// file is rewritten whole). A line that is not `key=value`, a key twice, a
// value out of its form or a NUL byte fails the read with the file's path and
// the line's number: a file cut short or damaged never passes for settings.
//
// An earlier release configured the unit through $XDG_CONFIG_HOME/
// vantrel-server.env (VANTREL_FOLDER=); migrate_environment_file moves it
// over once. Any thread; one writer at a time (the file is replaced whole,
// atomically, so readers never see a part).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vantrel::service {

struct RememberedSettings {
    std::optional<std::filesystem::path> folder;
    std::optional<std::string> disk_id;
    std::optional<std::string> address;
    bool background = false;
    // Keys this version does not know, with their values as written.
    std::vector<std::pair<std::string, std::string>> other_keys;

    bool operator==(const RememberedSettings&) const = default;
};

// The settings file below `config_home` (platform::config_home()).
std::filesystem::path settings_path(const std::filesystem::path& config_home);
// The earlier release's environment file, and the name it is given once moved over.
std::filesystem::path environment_file_path(const std::filesystem::path& config_home);
std::filesystem::path migrated_environment_file_path(const std::filesystem::path& config_home);

std::string format_settings(const RememberedSettings& settings);
// Fails with "第 N 行: ..." (the caller adds the file's path).
Result<RememberedSettings> parse_settings(std::string_view text);

// The file's settings; nullopt when there is no file.
Result<std::optional<RememberedSettings>> read_settings(const std::filesystem::path& file);
// Replaces the file atomically (mode 0600), creating its folder (0700).
Status write_settings(const std::filesystem::path& file, const RememberedSettings& settings);

// Moves the environment file's VANTREL_FOLDER= into the settings file, with
// the identity of the folder's disk when the folder holds one (else it is
// recorded at the first start) and the background switch on (the file
// served only the unit), then renames the environment file to
// "vantrel-server.env.migrated": kept for the person to see, read no more.
// A settings file already there wins and is left as it is. Returns whether
// an environment file was found.
Result<bool> migrate_environment_file(const std::filesystem::path& config_home);

// What the window's switch (and vantrel-server --remember) remembers when
// it goes on: the unit's drop-in that opens `folder` to it (written first: a
// folder name that a unit file cannot carry is refused before anything is
// remembered), then the folder, its disk's identity (nullopt: recorded at
// the first start), the picked address (nullopt: the service's own choice)
// and the switch, keeping the file's other keys. The manager's daemon-reload
// is the caller's.
Status remember_for_background(const std::filesystem::path& config_home, const std::filesystem::path& folder,
                               const std::optional<std::string>& disk_id, const std::optional<std::string>& address);

// Records `disk_id` as the remembered disk's identity.
Status record_disk_id(const std::filesystem::path& config_home, const std::string& disk_id);

}  // namespace vantrel::service

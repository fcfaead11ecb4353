/*
 * Turns the service's settings into key=value text and back, and keeps them on disk. Writes go
 * through format_settings and write_settings, reads of the settings file through read_settings and
 * parse_settings, which hands each pair to apply. The functions that change settings read the file
 * before they write it whole and hold no lock in between, so callers let one run at a time. escape
 * and unescape have to stay inverses, or values would change with each rewrite.
 */
#include "service/remembered_settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/errno_error.h"
#include "common/file_io.h"
#include "common/unicode.h"
#include "logging/log.h"
#include "platform/config_file.h"
#include "platform/directories.h"
#include "platform/disk_identity.h"
#include "platform/unit_drop_in.h"

namespace vantrel::service {

namespace fs = std::filesystem;
using logging::Target;

namespace {

constexpr std::size_t file_limit = 64 * 1024;

// Written at the top of every rewrite. Each line has to start with '#', or parse_settings would
// fail on the service's own file.
constexpr std::string_view header =
    "# Vantrel's background backup service (vantrel-server --background) reads\n"
    "# this file. The window writes it; it may be edited by hand, one key=value a\n"
    "# line (see man vantrel-server). Restart the service after an edit:\n"
    "#   systemctl --user restart vantrel-server\n";

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A backslash is doubled so that one followed by the letter n does not read back as a newline: the
// three characters a\n become a\\n, while a real newline becomes \n.
std::string escape(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Undoes escape pair by pair from the left, so "\\n" reads as a backslash and the letter n. A
// single backslash at the end or before another character is an error, not a literal.
Result<std::string> unescape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (i + 1 < value.size() && value[i + 1] == '\\') {
            out += '\\';
        } else if (i + 1 < value.size() && value[i + 1] == 'n') {
            out += '\n';
        } else {
            return Error{"反斜杠只能写作 \\\\ 或 \\n", EINVAL};
        }
        ++i;
    }
    return out;
}

// Only lower-case hex passes: an identity with 'A' to 'F' is refused, as is one of 31 or 33
// characters.
bool is_disk_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_ipv4(const std::string& text) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// Sets the known key `key` in `settings` from its unescaped value; false
// for a key this version does not know.
Result<bool> apply(RememberedSettings& settings, std::string_view key, std::string value) {
    // The folder is not trimmed, unlike the other known values, because a blank at the end may
    // belong to the name.
    if (key == "folder") {
        if (value.empty() || value.front() != '/') return Error{"folder 须为绝对路径", EINVAL};
        settings.folder = fs::path(std::move(value));
    } else if (key == "disk_id") {
        if (!is_disk_id(trim_blanks(value))) return Error{"disk_id 须为 32 位十六进制数字", EINVAL};
        settings.disk_id = std::string(trim_blanks(value));
    } else if (key == "address") {
        const std::string address(trim_blanks(value));
        if (!address.empty() && !is_ipv4(address)) return Error{"address 须为 IPv4 地址", EINVAL};
        if (!address.empty()) settings.address = address;
    } else if (key == "background") {
        const std::string_view word = trim_blanks(value);
        if (word == "on" || word == "yes" || word == "true") {
            settings.background = true;
        } else if (word == "off" || word == "no" || word == "false") {
            settings.background = false;
        } else {
            return Error{"background 须为 on 或 off", EINVAL};
        }
    } else {
        return false;
    }
    return true;
}

// A missing file and an unreadable one both end as default settings, so no error leaves here. The
// other_keys of an unreadable file are not carried over, since nothing was parsed from it.
Result<RememberedSettings> read_or_fresh(const fs::path& file) {
    auto read = read_settings(file);
    if (!read) {
        // The window's values replace a file that cannot be read; say so.
        logging::warn(Target::lib, "设置文件无法读取，将重写: {}", read.error().message);
        return RememberedSettings{};
    }
    return read->value_or(RememberedSettings{});
}

// VANTREL_FOLDER's value in an environment file as systemd reads one: the
// last assignment, its value in double quotes (backslash escapes), single
// quotes or bare (trailing blanks dropped).
std::optional<std::string> environment_folder(std::string_view text) {
    std::optional<std::string> folder;
    constexpr std::string_view key = "VANTREL_FOLDER=";
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = trim_blanks(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        std::string value;
        if (!line.empty() && (line.front() == '"' || line.front() == '\'')) {
            const char quote = line.front();
            for (std::size_t i = 1; i < line.size() && line[i] != quote; ++i) {
                // In double quotes the backslash goes and the next character is taken as it is, a
                // quote included: "/mnt/a\"b" gives /mnt/a"b. In single quotes a backslash is an
                // ordinary character.
                if (quote == '"' && line[i] == '\\' && i + 1 < line.size()) ++i;
                value += line[i];
            }
        } else {
            value = std::string(line);
        }
        folder = std::move(value);
    }
    return folder;
}

}  // namespace

fs::path settings_path(const fs::path& config_home) { return config_home / "vantrel" / "vantrel-server.conf"; }

fs::path environment_file_path(const fs::path& config_home) { return config_home / "vantrel-server.env"; }

fs::path migrated_environment_file_path(const fs::path& config_home) {
    return config_home / "vantrel-server.env.migrated";
}

// Unset optional values get no line, while background always has one. Unknown keys follow the
// known ones in their stored order, so default settings yield the header and background=off.
std::string format_settings(const RememberedSettings& settings) {
    std::string text(header);
    if (settings.folder) text += "folder=" + escape(settings.folder->native()) + "\n";
    if (settings.disk_id) text += "disk_id=" + *settings.disk_id + "\n";
    if (settings.address) text += "address=" + *settings.address + "\n";
    text += fmt::format("background={}\n", settings.background ? "on" : "off");
    for (const auto& [key, value] : settings.other_keys) text += key + "=" + escape(value) + "\n";
    return text;
}

Result<RememberedSettings> parse_settings(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return Error{"文件含有空字节", EINVAL};
    RememberedSettings settings;
    std::vector<std::string> seen;
    std::size_t number = 0;
    while (!text.empty()) {
        // Blank lines and comments count too, so the number in an error matches what an editor
        // shows.
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Trimmed only to spot blank lines and comments; key and value are cut from the untrimmed
        // line, which keeps a value's trailing blanks.
        const std::string_view content = trim_blanks(line);
        if (content.empty() || content.front() == '#') continue;
        const auto failed = [&](std::string_view why) {
            return Error{fmt::format("第 {} 行: {}", number, why), EINVAL};
        };
        // The first '=' divides the line, so a value may hold more of them: folder=/mnt/a=b gives
        // /mnt/a=b.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return failed("不是 key=value");
        const std::string key(trim_blanks(line.substr(0, equals)));
        if (key.empty()) return failed("缺少键名");
        if (std::ranges::find(seen, key) != seen.end()) return failed("键 " + key + " 出现了两次");
        seen.push_back(key);
        std::string_view raw = line.substr(equals + 1);
        while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
        auto value = unescape(raw);
        if (!value) return failed(value.error().message);
        // apply gets a copy, because an unknown key still needs the value for other_keys below.
        auto known = apply(settings, key, *value);
        if (!known) return failed(known.error().message);
        if (!*known) settings.other_keys.emplace_back(key, std::move(*value));
    }
    return settings;
}

Result<std::optional<RememberedSettings>> read_settings(const fs::path& file) {
    auto text = read_file(file, file_limit);
    if (!text) {
        // Only a missing file counts as no settings; another failure is passed on, so that a
        // damaged file is not taken for a first run.
        if (text.error().code == ENOENT) return std::optional<RememberedSettings>();
        return text.error().with_context(file.string());
    }
    auto parsed = parse_settings(*text);
    if (!parsed) return parsed.error().with_context(file.string());
    return std::optional<RememberedSettings>(std::move(*parsed));
}

Status write_settings(const fs::path& file, const RememberedSettings& settings) {
    // The 0700 mode is set only when *made says the folder was created; an existing one keeps its
    // mode.
    if (auto made = platform::create_directories(file.parent_path()); !made) {
        return made.error().with_context(file.parent_path().string());
    } else if (*made) {
        ::chmod(file.parent_path().c_str(), 0700);
    }
    return platform::replace_file_atomically(file, format_settings(settings), 0600);
}

// The rename comes last, so a failure before it leaves the environment file for another call. If
// only the rename fails, that call finds the settings already written, leaves them alone and just
// renames.
Result<bool> migrate_environment_file(const fs::path& config_home) {
    const fs::path environment = environment_file_path(config_home);
    auto text = read_file(environment, file_limit);
    if (!text) {
        if (text.error().code == ENOENT) return false;
        return text.error().with_context(environment.string());
    }
    const fs::path file = settings_path(config_home);
    auto existing = read_settings(file);
    // Settings that exist but cannot be read stop the move here, before either file is touched.
    if (!existing) return existing.error();
    const auto folder = environment_folder(*text);
    if (*existing) {
        logging::info(Target::lib, "已有设置文件 {}，不再读取 {}", file.string(), environment.string());
    } else if (!folder || folder->empty() || folder->front() != '/') {
        logging::warn(Target::lib, "{} 没有以绝对路径给出 VANTREL_FOLDER，未迁移文件夹", environment.string());
    } else {
        RememberedSettings settings;
        settings.folder = fs::path(*folder);
        settings.background = true;
        // The disk there now is the one the unit served; without one, the
        // first start records it.
        if (auto id = platform::read_identity_file(*settings.folder); id && *id) settings.disk_id = **id;
        if (auto written = write_settings(file, settings); !written) return written.error();
        logging::info(Target::lib, "已将 {} 的备份文件夹迁移到 {}", environment.string(), file.string());
    }
    // All three branches lead here, so an environment file without a usable folder is set aside
    // too and not read at the next call.
    const fs::path migrated = migrated_environment_file_path(config_home);
    if (::rename(environment.c_str(), migrated.c_str()) != 0) {
        return errno_error(errno).with_context(environment.string());
    }
    return true;
}

Status remember_for_background(const fs::path& config_home, const fs::path& folder,
                               const std::optional<std::string>& disk_id, const std::optional<std::string>& address) {
    // Both values are checked before anything is written, as parse_settings would later refuse the
    // file over a malformed one.
    if (disk_id && !is_disk_id(*disk_id)) return Error{"磁盘标识无效: " + *disk_id, EINVAL};
    if (address && !is_ipv4(*address)) return Error{"地址无效: " + *address, EINVAL};
    if (auto opened = platform::write_folder_drop_in(config_home, folder); !opened) return opened.error();
    const fs::path file = settings_path(config_home);
    auto settings = read_or_fresh(file);
    if (!settings) return settings.error();
    settings->folder = folder;
    // Assigned even when nullopt, so an identity or address from an earlier folder does not stay
    // behind.
    settings->disk_id = disk_id;
    settings->address = address;
    settings->background = true;
    return write_settings(file, *settings);
}

Status record_disk_id(const fs::path& config_home, const std::string& disk_id) {
    const fs::path file = settings_path(config_home);
    // Unlike remember_for_background, this gives up on an unreadable file and does not replace it;
    // with no file it starts from defaults, leaving background off.
    auto settings = read_settings(file);
    if (!settings) return settings.error();
    RememberedSettings updated = settings->value_or(RememberedSettings{});
    updated.disk_id = disk_id;
    return write_settings(file, updated);
}

}  // namespace vantrel::service

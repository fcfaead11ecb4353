/*
 * Builds the text of a systemd drop-in that names the backup folder, and writes or removes it
 * below the given config home. folder_drop_in_path gives writer and remover the same file, and
 * write_folder_drop_in takes its content from folder_drop_in_text.
 */
#include "platform/unit_drop_in.h"

#include <cerrno>

#include <fmt/format.h>

#include "common/unicode.h"
#include "platform/config_file.h"
#include "platform/directories.h"

namespace vantrel::platform {

namespace fs = std::filesystem;

namespace {

Error refused(std::string_view why, const fs::path& folder) {
    // The path may be refused for its very bytes, so it is made valid UTF-8 before it enters the
    // message.
    return Error{fmt::format("后台服务无法使用这个文件夹（{}）: {}", why, to_valid_utf8(folder.string())), EINVAL};
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

fs::path folder_drop_in_path(const fs::path& config_home) {
    return config_home / "systemd" / "user" / (std::string(service_unit_name) + ".d") / "vantrel-folder.conf";
}

Result<std::string> folder_drop_in_text(const fs::path& folder) {
    const std::string& path = folder.native();
    if (!folder.is_absolute()) return refused("不是绝对路径", folder);
    if (!is_valid_utf8(path)) return refused("名称不是 UTF-8 文字", folder);
    // A folder /mnt/a"b 5% comes out as "-/mnt/a\"b 5%%", with the dash inside the quotes.
    std::string quoted = "\"-";
    for (const char c : path) {
        // Without the cast, where char is signed, the bytes of a Chinese name would be negative,
        // fall below 0x20 and be refused.
        if (is_control(static_cast<unsigned char>(c))) return refused("名称含有控制字符，例如换行", folder);
        if (c == '"' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return fmt::format("# Written by Vantrel: the backup folder, writable to the sandboxed service.\n"
                       "[Service]\nReadWritePaths={}\n",
                       quoted);
}

Status write_folder_drop_in(const fs::path& config_home, const fs::path& folder) {
    // Built first, so a refused folder creates no directories and leaves an earlier drop-in as it
    // was.
    auto text = folder_drop_in_text(folder);
    if (!text) return text.error();
    const fs::path file = folder_drop_in_path(config_home);
    if (auto made = platform::create_directories(file.parent_path()); !made) {
        return made.error().with_context(file.parent_path().string());
    }
    return replace_file_atomically(file, *text, 0644);
}

Result<bool> remove_folder_drop_in(const fs::path& config_home) {
    return remove_file_durably(folder_drop_in_path(config_home));
}

}  // namespace vantrel::platform

#include "catalogue/enclosing_folder.h"

#include <array>
#include <string_view>

#include "catalogue/layout.h"
#include "common/unicode.h"

namespace vantrel::catalogue {

namespace fs = std::filesystem;

namespace {

bool is_layout_folder_name(const fs::path& name) {
    constexpr std::array names{origin_dir_name, compressed_dir_name, staging_dir_name};
    for (const std::string_view layout_name : names) {
        if (name.native() == layout_name) return true;
    }
    return false;
}

bool holds_catalogue(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(catalogue_path(folder), ec);
}

}  // namespace

std::optional<fs::path> enclosing_backup_folder(const fs::path& folder) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    // From the folder itself upwards: each step looks at one parent and the
    // name of the child that leads down to the chosen folder.
    for (fs::path child = resolved; child.has_relative_path(); child = child.parent_path()) {
        const fs::path parent = child.parent_path();
        if (is_layout_folder_name(child.filename()) && holds_catalogue(parent)) return parent;
    }
    return std::nullopt;
}

std::string nested_folder_refusal(const fs::path& backup_folder) {
    const std::string text = to_valid_utf8(backup_folder.native());
    return "所选文件夹位于备份文件夹 " + text + " 之内，不能作为备份文件夹。请选择备份文件夹本身：" + text;
}

}  // namespace vantrel::catalogue

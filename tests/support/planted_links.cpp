/*
 * Sets up a backup folder and an outside folder, and describes links that lead from stored-file
 * paths to other files. A test lays out the files, takes a case from the table and plants its two
 * links, then checks a reader against the case's row and the expected warning.
 */
#include "support/planted_links.h"

#include "support/temp_dir.h"

namespace vantrel::testing {

namespace fs = std::filesystem;

FileRow real_item_row() {
    return FileRow{.id = "a", .origin_type = "1", .image_path = "a.jpg", .compressed = "a.jpg", .subdir = "2024-03"};
}

void lay_out_beside_links(const fs::path& backup, const fs::path& outside) {
    // The two sizes, 100 and 10 bytes, must add up to real_item_bytes, 110.
    write_file(backup / "origin/2024-03/a.jpg", std::string(100, 'a'));
    write_file(backup / "compressed/2024-03/a.jpg", std::string(10, 'a'));
    write_file(outside / "x.jpg", "outside file");
    write_file(outside / "month/y.jpg", "outside folder's file");
    write_file(backup / "albums/z.jpg", "a file of the folder that is no stored file");
}

std::vector<PlantedLink> planted_link_cases(const fs::path& outside) {
    const auto row = [](std::string id, std::string file, std::string subdir) {
        return FileRow{.id = std::move(id), .origin_type = "1", .image_path = file, .compressed = file,
                       .subdir = std::move(subdir)};
    };
    // Relative targets are resolved from the folder that holds the link: "../albums" at
    // origin/2024-04 leads to albums in the backup folder, and "a.jpg" in a month folder leads to
    // the real item beside it.
    return {
        {"file outside", {"origin/2024-03/x.jpg", "compressed/2024-03/x.jpg"}, (outside / "x.jpg").string(),
         row("x", "x.jpg", "2024-03"), "x.jpg"},
        {"month folder outside", {"origin/2024-04", "compressed/2024-04"}, (outside / "month").string(),
         row("y", "y.jpg", "2024-04"), "y.jpg"},
        {"file inside", {"origin/2024-03/x.jpg", "compressed/2024-03/x.jpg"}, "a.jpg", row("x", "x.jpg", "2024-03"),
         "x.jpg"},
        {"month folder inside", {"origin/2024-04", "compressed/2024-04"}, "../albums", row("z", "z.jpg", "2024-04"),
         "z.jpg"},
    };
}

// Only the parent folders are created, since the last part of the path becomes the link. An entry
// already there makes create_symlink throw, so a case can be planted once per folder.
void plant(const fs::path& backup, const PlantedLink& link) {
    for (const auto& path : link.links) {
        fs::create_directories((backup / path).parent_path());
        fs::create_symlink(link.target, backup / path);
    }
}

std::string link_warning(const fs::path& path, const std::string& target) {
    return "存储文件是符号链接，按缺失处理: " + path.string() + " -> " + target;
}

}  // namespace vantrel::testing

/*
 * Checks that choosing a folder inside an existing backup is recognised and that the backup folder
 * around it is returned, so that the refusal text can offer it. One temporary tree holds a backup,
 * an unrelated "origin" folder and a link, and each case asks about one path in it.
 */
#include "catalogue/enclosing_folder.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(EnclosingBackupFolder, FindsTheBackupFolderAroundItsOwnFolders) {
    TempDir dir;
    // Links are resolved in the expected path because the temporary folder may itself be reached
    // through one, and the results are compared as exact paths.
    const fs::path backup = fs::canonical(dir.path()) / "backup";
    // An empty file is enough, so the catalogue is recognised by its presence and not by its
    // content.
    testing::write_file(backup / "uploads.db", "");
    testing::write_file(dir / "plain" / "origin" / "keep", "");  // an "origin" without a catalogue
    fs::create_directories(backup / "origin" / "2023-11");
    fs::create_directories(backup / "compressed" / "2023-11");
    fs::create_directories(backup / "staging");
    fs::create_directories(backup / "albums");
    fs::create_directory_symlink(backup / "origin", dir / "link-to-origin");

    struct Case {
        fs::path chosen;
        std::optional<fs::path> enclosing;
    };
    // The backup folder itself is a valid choice and gives no result. "albums" lies inside the
    // backup but is not one of the folders it uses, so it gives none either, while the link counts
    // by where it leads.
    const Case cases[] = {
        {backup, std::nullopt},
        {backup / "origin", backup},
        {backup / "compressed", backup},
        {backup / "staging", backup},
        {backup / "origin" / "2023-11", backup},
        {backup / "compressed" / "2023-11" / ".", backup},
        {dir / "link-to-origin", backup},
        {backup / "albums", std::nullopt},
        {dir / "plain" / "origin", std::nullopt},
        {dir / "missing", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enclosing_backup_folder(c.chosen), c.enclosing) << c.chosen;
    }
}

TEST(EnclosingBackupFolder, TheRefusalOffersTheBackupFolder) {
    EXPECT_EQ(nested_folder_refusal("/media/disk/backup"),
              "所选文件夹位于备份文件夹 /media/disk/backup 之内，不能作为备份文件夹。请选择备份文件夹本身："
              "/media/disk/backup");
}

}  // namespace
}  // namespace vantrel::catalogue

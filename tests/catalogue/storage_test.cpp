/*
 * Runs init_storage on temporary folders and checks what it leaves on the disk and, where the
 * catalogue cannot be created, in the log. A directory that cannot be made ends the start with an
 * error, while a failing catalogue is logged and the start still succeeds. A second start over the
 * same folder must leave a stored file's bytes as they were.
 */
#include "catalogue/storage.h"

#include <gtest/gtest.h>

#include "catalogue/sqlite.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(InitStorage, CreatesTheTreeAndTheCatalogueInAFolderThatDoesNotExist) {
    TempDir dir;
    const auto folder = dir / "new" / "backup";
    ASSERT_TRUE(init_storage(folder).ok());
    for (auto name : {"origin", "compressed", "staging"}) EXPECT_TRUE(fs::is_directory(folder / name)) << name;
    auto db = Connection::open(folder / "uploads.db");
    // The sorted table names are compared as one string, so an additional table fails here just as
    // a lost one does.
    EXPECT_EQ(*db->query_text("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = "
                              "'table' ORDER BY name)"),
              "damaged_files file_hashes files staging");
}

TEST(InitStorage, StopsAtTheFirstDirectoryItCannotCreate) {
    TempDir dir;
    // A plain file holding the name of the first directory makes its creation fail with EEXIST,
    // which is 17 on Linux.
    testing::write_file(dir / "origin", "not a directory");
    auto result = init_storage(dir.path());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "File exists (os error 17)");
    EXPECT_FALSE(fs::exists(dir / "compressed"));
    EXPECT_FALSE(fs::exists(dir / "staging"));
    EXPECT_FALSE(fs::exists(dir / "uploads.db"));
}

TEST(InitStorage, LogsAndGoesOnWhenTheCatalogueCannotBeInitialised) {
    TempDir dir;
    // A link into a folder that does not exist: the check finds no catalogue,
    // and SQLite cannot create one there.
    fs::create_symlink(dir / "missing" / "uploads.db", dir / "uploads.db");
    testing::LogCapture log;
    EXPECT_TRUE(init_storage(dir.path()).ok());
    EXPECT_EQ(log.count_containing("[ERROR][vantrel_lib::server] 数据库初始化失败: "), 1u);
}

TEST(InitStorage, ASecondStartKeepsStoredFiles) {
    TempDir dir;
    ASSERT_TRUE(init_storage(dir.path()).ok());
    testing::write_file(dir / "origin" / "2023-11" / "a.jpg", "photo");
    ASSERT_TRUE(init_storage(dir.path()).ok());
    EXPECT_EQ(testing::read_file(dir / "origin" / "2023-11" / "a.jpg"), "photo");
}

}  // namespace
}  // namespace vantrel::catalogue

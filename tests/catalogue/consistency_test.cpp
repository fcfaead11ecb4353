/*
 * Runs check_file_list over temporary backup folders and compares the surviving rows and the log
 * with what each test expects. Rows go in through insert_rows, the check reads them and looks for
 * their files below the folder, and LogCapture records what it reports. A row is deleted when its
 * files are not all found, yet the files themselves stay on disk. The later tests cover the ways
 * the check can stop or fall short: an unreadable row, a missing table and a database locked for
 * writing.
 */
#include "catalogue/consistency.h"

#include <gtest/gtest.h>

#include "catalogue/sqlite.h"
#include "support/catalogue_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

namespace fs = std::filesystem;
using testing::FileRow;
using testing::LogCapture;
using testing::TempDir;

constexpr std::string_view consistency = "vantrel_lib::consistency";

TEST(ConsistencyCheck, DeletesRecordsWhoseFilesAreMissingAndKeepsEveryFile) {
    // One row to insert and whether it must survive. The row's id doubles as the case name in
    // failure output and is the key by which the log and the remaining rows are checked.
    struct Case {
        FileRow row;
        bool kept;
    };
    TempDir dir;
    const std::string m = "2023-11";
    // Gives the full path of a file that does exist, so the row using it can only be deleted for
    // the form of its names, not for a missing file.
    const auto absolute = [&](const char* relative) { return (dir / relative).string(); };
    // A row survives when its preview and each original it names are regular files; a picture or a
    // video alone is enough as the original. The origin type does not excuse a missing part:
    // "picture_missing" has type 2 and a stored video, but it still names gone.heic and is
    // deleted. A null or empty subdir means the files lie directly in "origin" and "compressed".
    // The names with a NUL inside carry explicit lengths (6 + 1 + 4 = 11 and 7 + 1 + 1 = 9), since
    // a plain literal would end at the NUL and name an existing file.
    const Case cases[] = {
        {{.id = "complete", .origin_type = "3", .image_path = "c.heic", .video_path = "c.mov", .compressed = "c.jpg",
          .subdir = m},
         true},
        {{.id = "no_preview_file", .image_path = "np.heic", .video_path = "np.mov", .compressed = "np.jpg", .subdir = m},
         false},
        {{.id = "null_preview", .image_path = "c.heic", .subdir = m}, false},
        {{.id = "empty_preview", .image_path = "c.heic", .compressed = "", .subdir = m}, false},
        {{.id = "preview_only", .compressed = "c.jpg", .subdir = m}, false},
        {{.id = "video_missing", .origin_type = "3", .image_path = "c.heic", .video_path = "gone.mov",
          .compressed = "c.jpg", .subdir = m},
         false},
        {{.id = "picture_missing", .origin_type = "2", .image_path = "gone.heic", .video_path = "c.mov",
          .compressed = "c.jpg", .subdir = m},
         false},
        {{.id = "video_only", .origin_type = "2", .image_path = "", .video_path = "c.mov", .compressed = "c.jpg",
          .subdir = m},
         true},
        {{.id = "null_subdir_top_files", .image_path = "t.jpg", .compressed = "t_c.jpg"}, true},
        {{.id = "empty_subdir_top_files", .image_path = "t.jpg", .compressed = "t_c.jpg", .subdir = ""}, true},
        {{.id = "null_subdir_month_files", .image_path = "c.heic", .compressed = "c.jpg"}, false},
        // A link is no stored file, even to a file beside it.
        {{.id = "linked_preview", .image_path = "c.heic", .compressed = "link.jpg", .subdir = m}, false},
        {{.id = "dangling_preview", .image_path = "c.heic", .compressed = "dangling.jpg", .subdir = m}, false},
        {{.id = "names_with_folders", .image_path = "2023-11/c.heic", .compressed = "2023-11/c.jpg"}, true},
        {{.id = "absolute_names", .image_path = absolute("origin/2023-11/c.heic"),
          .compressed = absolute("compressed/2023-11/c.jpg"), .subdir = m},
         false},  // names are looked up below the kind directory only
        {{.id = "nul_in_name", .image_path = std::string("c.heic\0tail", 11), .compressed = "c.jpg", .subdir = m},
         false},
        {{.id = "nul_in_subdir", .image_path = "c.heic", .compressed = "c.jpg", .subdir = std::string("2023-11\0x", 9)},
         false},
        {{.id = "picture_is_a_directory", .image_path = "dir.jpg", .compressed = "c.jpg", .subdir = m}, false},
    };
    // np.jpg is left out on purpose, so "no_preview_file" has both originals but no preview. The
    // last entry makes dir.jpg a directory, which must not pass for a picture although the path
    // exists.
    const std::vector<std::string> stored = {"origin/2023-11/c.heic",    "origin/2023-11/c.mov",
                                             "compressed/2023-11/c.jpg", "origin/2023-11/np.heic",
                                             "origin/2023-11/np.mov",    "origin/t.jpg",
                                             "compressed/t_c.jpg",       "origin/2023-11/dir.jpg/inner"};
    testing::lay_out_files(dir.path(), stored);
    // The target is relative to the link's own directory, so this link leads to the stored c.jpg
    // beside it, while the next one leads nowhere.
    fs::create_symlink("c.jpg", dir / "compressed/2023-11/link.jpg");
    fs::create_symlink("nowhere.jpg", dir / "compressed/2023-11/dangling.jpg");
    std::vector<FileRow> rows;
    std::vector<std::string> kept;
    for (const auto& c : cases) {
        rows.push_back(c.row);
        if (c.kept) kept.push_back(*c.row.id);
    }
    testing::insert_rows(dir / "uploads.db", rows);

    // Capturing starts after the rows are in place, so the log holds what the check writes and not
    // the setup.
    LogCapture log;
    check_file_list(dir.path(), dir / "uploads.db");

    // The cases are listed by theme, while the ids read back are compared as a sorted sequence.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(testing::read_ids(dir / "uploads.db"), kept);
    for (const auto& c : cases) {
        // Checks both directions: a deleted row has its own line, and a kept row must have none.
        EXPECT_EQ(log.has("DEBUG", consistency, "删除不完整数据库记录（文件已保留）: " + *c.row.id), !c.kept) << *c.row.id;
    }
    // The 18 cases split into 5 kept and 13 deleted. Adding a case above means changing one of
    // these numbers.
    EXPECT_TRUE(log.has("INFO", consistency, "数据一致性检查完成，保留 5 条记录，删除 13 条不完整记录（文件未删除）"))
        << ::testing::PrintToString(log.lines());
    // Covers the files of deleted rows too, such as np.heic, whose row is gone while the picture
    // stays.
    for (const auto& file : stored) EXPECT_TRUE(fs::exists(dir / file)) << file;
}

TEST(ConsistencyCheck, AnEmptyCatalogueGivesOnlyTheSummary) {
    TempDir dir;
    testing::insert_rows(dir / "uploads.db", {});
    LogCapture log;
    check_file_list(dir.path(), dir / "uploads.db");
    // Comparing the whole log, rather than searching it, also proves that nothing else was
    // written.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[INFO][vantrel_lib::consistency] "
                                                    "数据一致性检查完成，保留 0 条记录，删除 0 条不完整记录（文件未删除）"});
}

TEST(ConsistencyCheck, AnUnreadableRowStopsTheCheckBeforeAnyDeletion) {
    struct Case {
        std::string_view name;
        std::string_view bad_row_sql;
        std::string_view message;
    };
    // SQLite lets a TEXT primary key hold NULL and a TEXT column hold a blob, so both rows can be
    // inserted and the failure first shows on reading. The index in the message is the position in
    // the check's own query: 0 for the id, 1 for the image path.
    const Case cases[] = {
        {"NULL id", "INSERT INTO files (id, compressed) VALUES (NULL, 'x.jpg')",
         "一致性检查读取失败: Invalid column type Null at index: 0"},
        {"blob as a name", "INSERT INTO files (id, image_path) VALUES ('n', X'3132')",
         "一致性检查读取失败: Invalid column type Blob at index: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // This row has no files and would be deleted by a completed check. It is still there
        // afterwards, which shows that reading all rows comes before the first deletion.
        testing::insert_rows(dir / "uploads.db", {{.id = "incomplete"}});
        ASSERT_TRUE(Connection::open(dir / "uploads.db")->execute_batch(c.bad_row_sql).ok());
        LogCapture log;
        check_file_list(dir.path(), dir / "uploads.db");
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[ERROR][vantrel_lib::consistency] " + std::string(c.message)});
        // The incomplete row and the unreadable one make 2. Counting avoids reading the id, which
        // is NULL in the first case.
        EXPECT_EQ(*Connection::open(dir / "uploads.db")->query_int64("SELECT COUNT(*) FROM files"), 2);
    }
}

TEST(ConsistencyCheck, ACatalogueWithoutTablesIsReportedAndLeftAlone) {
    TempDir dir;
    LogCapture log;
    // No rows were inserted, so there is no "files" table, and the error comes from the query
    // rather than from opening the database.
    check_file_list(dir.path(), dir / "uploads.db");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[ERROR][vantrel_lib::consistency] 一致性检查查询失败: no such table: files"});
}

TEST(ConsistencyCheck, DeletionsThatMeetALockAreLoggedOneByOne) {
    TempDir dir;
    // Rows with nothing but an id name no files, so the check tries to delete both.
    testing::insert_rows(dir / "uploads.db", {{.id = "a"}, {.id = "b"}});
    auto holder = Connection::open(dir / "uploads.db");
    // BEGIN IMMEDIATE takes the write lock at once, without any change having to be made first.
    ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE").ok());  // WAL: reading still works

    LogCapture log;
    check_file_list(dir.path(), dir / "uploads.db");
    EXPECT_TRUE(log.has("ERROR", consistency, "删除记录失败 a: database is locked"))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.has("ERROR", consistency, "删除记录失败 b: database is locked"));
    // A row whose deletion failed counts as neither kept nor deleted, so both numbers are 0
    // although two rows remain. The first failure does not end the run either, as b has its own
    // error line.
    EXPECT_TRUE(log.has("INFO", consistency, "数据一致性检查完成，保留 0 条记录，删除 0 条不完整记录（文件未删除）"));
    ASSERT_TRUE(holder->execute_batch("ROLLBACK").ok());
    EXPECT_EQ(testing::read_ids(dir / "uploads.db"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vantrel::catalogue

#include "catalogue/rebuild.h"

#include <gtest/gtest.h>

#include <map>

#include "catalogue/consistency.h"
#include "catalogue/database.h"
#include "catalogue/layout.h"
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

constexpr std::string_view server = "vantrel_lib::server";

TEST(Rebuild, GroupsStoredFilesIntoOneRowPerStem) {
    TempDir dir;
    testing::lay_out_files(dir.path(), {
                                           // a live photo with its preview
                                           "origin/2023-11/abc.heic", "origin/2023-11/abc.mov",
                                           "compressed/2023-11/abc.jpg",
                                           // a video alone, upper-case extension
                                           "origin/2024-01/clip.MP4",
                                           // a picture whose preview is not a .jpg on disk
                                           "origin/2023-11/pic.PNG", "compressed/2023-11/pic.webp",
                                           // a picture in a format the upload accepts, its preview too
                                           "origin/2023-11/only.heif", "compressed/2023-11/only.heif",
                                           // one stem across two months
                                           "origin/2023-10/x.jpg", "origin/2023-11/x.txt",
                                           // neither counted nor recorded
                                           "origin/2023-11/notes", "origin/2023-11/.jpg", "origin/top.jpg",
                                           "origin/2023-11/._abc.jpg", "origin/2023-11/Thumbs.db",
                                           "origin/2023-11/deeper/y.jpg", "compressed/2023-11/z.txt",
                                       });
    testing::set_modification_time(dir / "origin/2023-11/abc.heic", 1700000000);
    testing::set_modification_time(dir / "origin/2023-11/abc.mov", 1600000000);
    testing::set_modification_time(dir / "origin/2024-01/clip.MP4", 1704067200);
    testing::set_modification_time(dir / "origin/2023-11/pic.PNG", 1699999999);
    testing::set_modification_time(dir / "origin/2023-10/x.jpg", 1696118400);
    testing::set_modification_time(dir / "origin/2023-11/only.heif", 1699999998);

    LogCapture log;
    ASSERT_TRUE(rebuild_from_filesystem(dir / "uploads.db", dir.path()));

    auto rows = testing::read_rows(dir / "uploads.db");
    ASSERT_EQ(rows.size(), 5u) << ::testing::PrintToString(rows);
    // Previews are recorded under their stored names, so that the same
    // start's consistency check and the downloads find them.
    EXPECT_EQ(rows[0], (FileRow{"abc", "3", "abc.heic", "abc.mov", "-1", "abc.jpg", "1700000000", "2023-11"}));
    EXPECT_EQ(rows[1], (FileRow{"clip", "2", std::nullopt, "clip.MP4", "-1", std::nullopt, "1704067200", "2024-01"}));
    EXPECT_EQ(rows[2], (FileRow{"only", "1", "only.heif", std::nullopt, "-1", "only.heif", "1699999998", "2023-11"}));
    EXPECT_EQ(rows[3], (FileRow{"pic", "1", "pic.PNG", std::nullopt, "-1", "pic.webp", "1699999999", "2023-11"}));
    // The month listed last decides; the date is then read from a path
    // that may not hold the picture.
    const bool october = rows[4].subdir == "2023-10";
    EXPECT_TRUE(october || rows[4].subdir == "2023-11");
    EXPECT_EQ(rows[4], (FileRow{"x", "1", "x.jpg", std::nullopt, "-1", std::nullopt,
                                october ? std::optional<std::string>("1696118400") : std::nullopt, rows[4].subdir}));

    EXPECT_TRUE(log.has("INFO", server, "文件系统扫描: origin 共 7 个文件, 唯一 hash 5 个"))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.has("INFO", server, "compressed 缩略图: 3 个"));
    EXPECT_TRUE(log.has("INFO", server, "文件系统重建完成：写入 5 条, 数据库共 5 条, 纯图片=3, 纯视频=1, LivePhoto=1"));
    EXPECT_EQ(testing::read_file(dir / "origin/2023-11/abc.heic"), "bytes of origin/2023-11/abc.heic");
}

TEST(Rebuild, RecordsNamesThatAreNotUtf8AsText) {
    TempDir dir;
    testing::lay_out_files(dir.path(), {"origin/2023-\xff/a\xfe.heic", "compressed/2023-\xff/a\xfe.jpg",
                                        "origin/2023-11/plain.heic", "compressed/2023-11/plain.jpg"});
    testing::set_modification_time(dir / "origin/2023-11/plain.heic", 1700000000);
    ASSERT_TRUE(rebuild_from_filesystem(dir / "uploads.db", dir.path()));

    const std::string replaced = "\xef\xbf\xbd";  // U+FFFD
    auto rows = testing::read_rows(dir / "uploads.db");
    ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
    // The text names no file on the disk, so the date cannot be read.
    EXPECT_EQ(rows[0], (FileRow{"a" + replaced, "1", "a" + replaced + ".heic", std::nullopt, "-1", "a" + replaced + ".jpg",
                                std::nullopt, "2023-" + replaced}));
    EXPECT_EQ(rows[1], (FileRow{"plain", "1", "plain.heic", std::nullopt, "-1", "plain.jpg", "1700000000", "2023-11"}));
}

TEST(Rebuild, RecordsThePreviewStoredInTheItemsMonthAndTheStartKeepsTheRow) {
    TempDir dir;
    testing::lay_out_files(dir.path(), {
                                           // several in the item's month: "<stem>.JPG" first
                                           "origin/2023-11/a.heic", "compressed/2023-11/a.png", "compressed/2023-11/a.JPG",
                                           // one in the item's month beats one elsewhere
                                           "origin/2023-11/b.heic", "compressed/2023-10/b.JPG", "compressed/2023-11/b.webp",
                                           // only another month has one: its real name
                                           "origin/2023-11/c.heic", "compressed/2023-10/c.gif",
                                       });
    ASSERT_TRUE(rebuild_from_filesystem(dir / "uploads.db", dir.path()));
    std::map<std::string, std::optional<std::string>> previews;
    for (const auto& row : testing::read_rows(dir / "uploads.db")) previews[*row.id] = row.compressed;
    EXPECT_EQ(previews, (std::map<std::string, std::optional<std::string>>{
                            {"a", "a.JPG"}, {"b", "b.webp"}, {"c", "c.gif"}}));

    check_file_list(dir.path(), dir / "uploads.db");
    std::vector<std::string> kept;
    for (const auto& row : testing::read_rows(dir / "uploads.db")) kept.push_back(*row.id);
    EXPECT_EQ(kept, (std::vector<std::string>{"a", "b"})) << "c's preview is not in its month folder";
}

TEST(Rebuild, WithNothingStoredLeavesAnEmptyCatalogueWithBothTables) {
    TempDir dir;
    LogCapture log;
    ASSERT_TRUE(rebuild_from_filesystem(dir / "uploads.db", dir.path()));
    EXPECT_TRUE(log.has("INFO", server, "文件系统重建完成：写入 0 条, 数据库共 0 条, 纯图片=0, 纯视频=0, LivePhoto=0"));
    auto db = Connection::open(dir / "uploads.db");
    EXPECT_EQ(*db->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('files', 'staging')"), 2);
}

TEST(Rebuild, SetsTheOldCatalogueAsideUnderItsTime) {
    TempDir dir;
    testing::lay_out_files(dir.path(), {"origin/2023-11/a.jpg"});
    testing::insert_rows(dir / "uploads.db", {{.id = "old"}});

    LogCapture log;
    const auto before = now_unix_seconds();
    ASSERT_TRUE(rebuild_from_filesystem(dir / "uploads.db", dir.path()));
    const auto after = now_unix_seconds();

    const auto names = testing::set_aside_names(dir.path());
    ASSERT_EQ(names.size(), 1u);
    const auto seconds = std::stoll(names[0].substr(std::string_view("uploads.db.corrupt.").size()));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(names[0], "uploads.db.corrupt." + std::to_string(seconds)) << "a plain decimal number";
    EXPECT_TRUE(log.has("INFO", server, "已备份损坏数据库到: " + (dir / names[0]).string()));
    EXPECT_EQ(testing::read_ids(dir / names[0]), std::vector<std::string>{"old"});
    EXPECT_EQ(testing::read_ids(dir / "uploads.db"), std::vector<std::string>{"a"});
}

TEST(Rebuild, FailsWhenTheNewCatalogueCannotBeCreated) {
    TempDir dir;
    LogCapture log;
    EXPECT_FALSE(rebuild_from_filesystem(dir / "missing" / "uploads.db", dir.path()));
    EXPECT_EQ(log.count_containing("[ERROR][vantrel_lib::server] 无法备份损坏的数据库: "), 1u);
    EXPECT_TRUE(log.has("ERROR", server, "文件系统重建：创建新数据库失败: unable to open database file"));
}

// The new catalogue is written under a name of its own and renamed in; a
// file left under that name by a rebuild that a crash cut short is replaced,
// and nothing but the catalogue and its own side files is left.
TEST(Rebuild, ReplacesTheFileLeftByAnInterruptedRebuildAndLeavesOnlyTheCatalogue) {
    TempDir dir;
    testing::lay_out_files(dir.path(), {"origin/2023-11/a.jpg", "origin/2023-11/b.mov", "compressed/2023-11/a.JPG"});
    testing::write_file(dir / "uploads.db.rebuilding", "half a catalogue, as a crash leaves it");

    LogCapture log;
    ASSERT_TRUE(rebuild_from_filesystem(dir / "uploads.db", dir.path()));

    EXPECT_TRUE(log.has("INFO", server, "文件系统重建完成：写入 2 条, 数据库共 2 条, 纯图片=1, 纯视频=1, LivePhoto=0"));
    EXPECT_FALSE(fs::exists(dir / "uploads.db.rebuilding"));
    EXPECT_EQ(testing::read_ids(dir / "uploads.db"), (std::vector<std::string>{"a", "b"}));
    auto db = Connection::open(dir / "uploads.db");
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(*db->query_text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(*db->query_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(*db->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'files_%'"), 3);
}

// When the new file cannot be written (here a folder holds its name), the
// rows go into the catalogue itself, as a rebuild always wrote them.
TEST(Rebuild, WritesIntoTheCatalogueItselfWhenTheNewFileCannotBeWritten) {
    TempDir dir;
    testing::lay_out_files(dir.path(), {"origin/2023-11/a.jpg", "origin/2023-11/c.mov"});
    testing::write_file(dir / "uploads.db.rebuilding" / "occupied", "");

    LogCapture log;
    ASSERT_TRUE(rebuild_from_filesystem(dir / "uploads.db", dir.path()));

    EXPECT_TRUE(log.has("INFO", server, "文件系统重建完成：写入 2 条, 数据库共 2 条, 纯图片=1, 纯视频=1, LivePhoto=0"));
    EXPECT_EQ(testing::read_ids(dir / "uploads.db"), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(fs::exists(dir / "uploads.db.rebuilding" / "occupied")) << "what holds the name is not touched";
}

// A catalogue as a crash leaves it: committed rows that are still only in
// the write-ahead log, beside a database file that does not have them yet.
void make_catalogue_with_unfolded_log(const fs::path& folder) {
    TempDir scratch;
    const auto live = scratch / "uploads.db";
    testing::insert_rows(live, {});
    auto writer = Connection::open(live);
    ASSERT_TRUE(writer->execute_batch("PRAGMA wal_autocheckpoint = 0;"
                                      "INSERT INTO files (id, origin_type, video_time) VALUES ('a', '9', 'kept');")
                    .ok());
    // Copied while the writer is still open, as a power cut would leave them.
    for (std::string suffix : {"", "-wal", "-shm"}) {
        fs::copy_file(live.native() + suffix, (folder / "uploads.db").native() + suffix);
    }
}

TEST(Rebuild, TheSetAsideCatalogueKeepsItsWriteAheadLog) {
    TempDir dir;
    make_catalogue_with_unfolded_log(dir.path());
    testing::lay_out_files(dir.path(), {"origin/2023-11/b.jpg"});

    ASSERT_TRUE(rebuild_from_filesystem(dir / "uploads.db", dir.path()));

    const auto names = testing::set_aside_names(dir.path());
    ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[1], names[0] + "-shm");
    EXPECT_EQ(names[2], names[0] + "-wal");
    auto rows = testing::read_rows(dir / names[0]);
    ASSERT_EQ(rows.size(), 1u) << "the rows in the log are readable from the set-aside copy";
    EXPECT_EQ(rows[0].video_time, "kept");
    EXPECT_EQ(testing::read_ids(dir / "uploads.db"), std::vector<std::string>{"b"});
}

TEST(Rebuild, WhenTheOldCatalogueCannotBeMovedItKeepsItsWriteAheadLog) {
    TempDir dir;
    make_catalogue_with_unfolded_log(dir.path());
    testing::lay_out_files(dir.path(), {"origin/2023-11/a.jpg", "origin/2023-11/b.jpg", "origin/2023-11/c.mov"});
    // Non-empty directories under every set-aside name the next seconds can
    // give make the rename fail.
    const auto now = now_unix_seconds();
    for (auto s = now; s < now + 30; ++s) {
        testing::write_file(dir / ("uploads.db.corrupt." + std::to_string(s)) / "occupied", "");
    }

    LogCapture log;
    ASSERT_TRUE(rebuild_from_filesystem(dir / "uploads.db", dir.path()));

    EXPECT_EQ(log.count_containing("[ERROR][vantrel_lib::server] 无法备份损坏的数据库: "), 1u);
    // The old row survives; its stem's insert fails inside the batch without
    // undoing the rows around it.
    EXPECT_TRUE(log.has("WARN", server, "文件系统重建：写入记录失败 a: UNIQUE constraint failed: files.id"))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.has("INFO", server, "文件系统重建完成：写入 2 条, 数据库共 3 条, 纯图片=2, 纯视频=1, LivePhoto=0"));
    auto rows = testing::read_rows(dir / "uploads.db");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].video_time, "kept");
}

}  // namespace
}  // namespace vantrel::catalogue

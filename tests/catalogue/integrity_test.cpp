/*
 * Checks when check_and_repair_database keeps a catalogue and when it rebuilds it from the files
 * on disk. Each test lays out a database and stored files in a temporary folder, runs the check
 * once, then looks at the log, the remaining ids and the files set aside. Rebuilds follow from a
 * catalogue without rows, an unreadable or damaged one, or one with far fewer records than files.
 * A lock held by another connection must not count as damage, and the check returns true in each
 * of these situations.
 */
#include "catalogue/integrity.h"

#include <gtest/gtest.h>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/sqlite.h"
#include "support/catalogue_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

constexpr std::string_view server = "vantrel_lib::server";

TEST(IntegrityCheck, FirstStartWithoutCatalogueCreatesNothingAndRebuildsNothing) {
    TempDir dir;
    // Not stored files: loose in "origin", a side file, a preview.
    testing::lay_out_files(dir.path(), {"origin/top.jpg", "origin/2023-11/._a.jpg", "compressed/2023-11/a.jpg"});
    LogCapture log;
    // With no stored files to rebuild from, a missing catalogue is normal, and the check succeeds
    // without creating one.
    EXPECT_TRUE(check_and_repair_database(dir / "uploads.db", dir.path()));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[INFO][vantrel_lib::server] 数据库文件不存在，跳过完整性检查（首次启动）"});
    EXPECT_FALSE(fs::exists(dir / "uploads.db"));
}

// A catalogue without rows beside stored files is incomplete, however few
// they are: a missing file, a file cut to zero bytes, an empty table.
TEST(IntegrityCheck, ACatalogueWithoutRowsBesideStoredFilesIsRebuilt) {
    enum class Catalogue { missing, zero_bytes, empty_table };
    struct Case {
        Catalogue catalogue;
        std::string_view warning;
    };
    // The files counted are a.jpg, a.mov and b.heif; the preview under "compressed" is left out.
    // SQLite opens a zero-byte file as an empty database, so that case gives the same warning as
    // an empty table.
    const Case cases[] = {
        {Catalogue::missing, "数据库文件不存在，但月份文件夹中有 3 个文件，从文件系统重建数据库"},
        {Catalogue::zero_bytes, "数据库没有记录，但月份文件夹中有 3 个文件，从文件系统重建数据库"},
        {Catalogue::empty_table, "数据库没有记录，但月份文件夹中有 3 个文件，从文件系统重建数据库"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        TempDir dir;
        testing::lay_out_files(dir.path(), {"origin/2023-11/a.jpg", "origin/2023-11/a.mov", "origin/2024-02/b.heif",
                                            "compressed/2023-11/a.jpg"});
        if (c.catalogue == Catalogue::zero_bytes) testing::write_file(dir / "uploads.db", "");
        if (c.catalogue == Catalogue::empty_table) testing::insert_numbered_rows(dir / "uploads.db", 0);

        LogCapture log;
        EXPECT_TRUE(check_and_repair_database(dir / "uploads.db", dir.path()));
        EXPECT_TRUE(log.has("WARN", server, c.warning)) << ::testing::PrintToString(log.lines());
        // Three files give two rows, since a.jpg and a.mov share a name and become one record.
        EXPECT_EQ(testing::read_ids(dir / "uploads.db"), (std::vector<std::string>{"a", "b"}));
    }
}

TEST(IntegrityCheck, AFileThatIsNoDatabaseIsSetAsideAndRebuilt) {
    TempDir dir;
    testing::lay_out_files(dir.path(), {"origin/2023-11/a.jpg", "compressed/2023-11/a.jpg"});
    std::string noise(4096, '\0');
    // Fills the file with a fixed pattern, the same on each run. It starts with byte 13 and not
    // with the SQLite header, so SQLite rejects the file as no database.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    testing::write_file(dir / "uploads.db", noise);

    LogCapture log;
    EXPECT_TRUE(check_and_repair_database(dir / "uploads.db", dir.path()));
    EXPECT_TRUE(log.has("WARN", server, "无法打开数据库（file is not a database），从文件系统重建数据库"))
        << ::testing::PrintToString(log.lines());
    const auto set_aside = testing::set_aside_names(dir.path());
    ASSERT_EQ(set_aside.size(), 1u);
    // The bytes are compared because the old file has to be moved away intact, not emptied or
    // overwritten by the rebuild.
    EXPECT_EQ(testing::read_file(dir / set_aside[0]), noise) << "the unreadable file is kept as it was";
    EXPECT_EQ(testing::read_ids(dir / "uploads.db"), std::vector<std::string>{"a"});
}

TEST(IntegrityCheck, DamageFoundByTheIntegrityCheckLeadsToARebuild) {
    TempDir dir;
    testing::lay_out_files(dir.path(), {"origin/2023-11/new.jpg"});
    testing::insert_rows(dir / "uploads.db", {{.id = "a", .image_path = "a.jpg"}, {.id = "b", .image_path = "b.jpg"}});
    {
        // An index whose declared column no longer matches its entries.
        auto db = Connection::open(dir / "uploads.db");
        // The index entries hold a.jpg and b.jpg, but after the edit SQLite expects the values of
        // video_path, which are NULL in both rows. The file still opens and its table can be read,
        // so only the integrity check can notice the mismatch. The block ends this connection
        // before the check, which then reads the edited schema from the file.
        ASSERT_TRUE(db->execute_batch("CREATE INDEX by_image ON files(image_path);"
                                      "PRAGMA writable_schema = ON;"
                                      "UPDATE sqlite_master SET sql = 'CREATE INDEX by_image ON files(video_path)' "
                                      "WHERE name = 'by_image';")
                        .ok());
    }
    LogCapture log;
    EXPECT_TRUE(check_and_repair_database(dir / "uploads.db", dir.path()));
    EXPECT_TRUE(log.has("WARN", server, "数据库已损坏（integrity_check 失败），从文件系统重建数据库"));
    EXPECT_EQ(testing::set_aside_names(dir.path()).size(), 1u);
    // The rebuild takes its rows from the disk alone: a and b have no files and are gone, while
    // new.jpg gains a row. With one file against two records, the count rule could not have caused
    // this.
    EXPECT_EQ(testing::read_ids(dir / "uploads.db"), std::vector<std::string>{"new"});
}

TEST(IntegrityCheck, AHealthyCatalogueIsCheckpointedAndKept) {
    TempDir dir;
    testing::insert_numbered_rows(dir / "uploads.db", 3);
    LogCapture log;
    EXPECT_TRUE(check_and_repair_database(dir / "uploads.db", dir.path()));
    // The order is part of the expectation: the checkpoint comes only after the integrity check
    // has passed. There are no stored files here, and having more records than files is no reason
    // to rebuild.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[INFO][vantrel_lib::server] 数据库完整性检查通过",
                                                     "[DEBUG][vantrel_lib::server] WAL checkpoint: busy=0"}));
    EXPECT_TRUE(testing::set_aside_names(dir.path()).empty());
    EXPECT_EQ(testing::read_ids(dir / "uploads.db").size(), 3u);
}

// The catalogue is rebuilt when the files in the month folders of "origin"
// outnumber its records by more than half and by more than 100.
TEST(IntegrityCheck, CountRuleRebuildsOnlyAClearlyShortCatalogue) {
    struct Case {
        std::size_t records;
        std::size_t month_files;
        std::vector<std::string> other_files;  // relative to the folder
        bool rebuilt;
    };
    // None of these seven may count. The case that uses them already has 101 files for 1 record,
    // so a single one counted by mistake would make 102 and trigger a rebuild.
    const std::vector<std::string> not_counted = {"origin/top.jpg",           "origin/2023-11/._a.jpg",
                                                  "origin/2023-11/Thumbs.db", "origin/2023-11/desktop.ini",
                                                  "origin/2023-11/deep/b.jpg", "compressed/2023-11/c.jpg",
                                                  "staging/img_d.jpg"};
    // The pairs sit on either side of each limit. With 1 or 100 records the gap of 100 decides:
    // 101 - 1 = 100 is not enough, 102 - 1 = 101 is. With 1000 records the half decides: 1500 is
    // exactly the threshold, 1501 exceeds it. In the last case .DS_Store counts as a file and
    // lifts 101 to 102.
    const Case cases[] = {
        {1, 101, {}, false},
        {1, 102, {}, true},
        {100, 200, {}, false},
        {100, 201, {}, true},
        {1000, 1500, {}, false},
        {1000, 1501, {}, true},
        {1, 101, not_counted, false},
        {1, 101, {"origin/2023-12/.DS_Store"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.records << " records, " << c.month_files << " + "
                                          << c.other_files.size() << " files");
        TempDir dir;
        testing::insert_numbered_rows(dir / "uploads.db", c.records);
        testing::lay_out_numbered_files(dir / "origin" / "2023-11", c.month_files);
        testing::lay_out_files(dir.path(), c.other_files);

        LogCapture log;
        EXPECT_TRUE(check_and_repair_database(dir / "uploads.db", dir.path()));
        EXPECT_EQ(testing::set_aside_names(dir.path()).size(), c.rebuilt ? 1u : 0u);
        EXPECT_EQ(log.has("WARN", server, "数据库记录数明显少于磁盘文件数，从文件系统重建数据库"), c.rebuilt);
        if (c.rebuilt) {
            // Adding the other files is right only because the one rebuilt case that has any uses
            // a file that counts. The threshold in the message uses integer division, so 1 record
            // gives 1 + 0 = 1.
            const auto files = c.month_files + c.other_files.size();
            EXPECT_TRUE(log.has("WARN", server,
                                fmt::format("record_count_suspect: DB 记录={}, 磁盘文件={}, 差距过大（阈值={}），"
                                            "建议文件系统重建",
                                            c.records, files, c.records + c.records / 2)))
                << ::testing::PrintToString(log.lines());
        } else {
            EXPECT_EQ(testing::read_ids(dir / "uploads.db").size(), c.records);
        }
    }
}

TEST(IntegrityCheck, ACatalogueLockedByAnotherProcessIsNotSetAside) {
    TempDir dir;
    testing::insert_numbered_rows(dir / "uploads.db", 2);
    testing::lay_out_numbered_files(dir / "origin" / "2023-11", 300);  // would call for a rebuild by count
    auto holder = Connection::open(dir / "uploads.db");
    // In WAL mode a writer does not block readers, so the journal mode is changed first to let the
    // exclusive lock shut out the check. That change has to come before BEGIN, as SQLite does not
    // leave WAL inside a transaction.
    ASSERT_TRUE(holder->execute_batch("PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE; DELETE FROM files;").ok());

    LogCapture log;
    EXPECT_TRUE(check_and_repair_database(dir / "uploads.db", dir.path()));  // waits out the busy timeout
    EXPECT_TRUE(log.has("WARN", server, "数据库被其他进程锁定（database is locked），跳过本次完整性检查"))
        << ::testing::PrintToString(log.lines());
    // Moving the file away while another connection is using it would lose that connection's work,
    // so a locked catalogue has to stay in place.
    EXPECT_TRUE(testing::set_aside_names(dir.path()).empty());

    // Undoes the uncommitted DELETE, so both rows must be back, which shows that the check left
    // the database as it was.
    ASSERT_TRUE(holder->execute_batch("ROLLBACK").ok());
    EXPECT_EQ(testing::read_ids(dir / "uploads.db"), (std::vector<std::string>{"r0", "r1"}));
}

}  // namespace
}  // namespace vantrel::catalogue

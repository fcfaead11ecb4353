/*
 * Checks how a catalogue database is opened and initialised: the connection settings, the table
 * layout for new and old catalogues, and the journal mode chosen from the file system's name. The
 * tests run init_database on a temporary path and then look at the result through a fresh
 * connection, so they see what was stored in the file. FixedProbe stands in for the real file
 * system query, and the last test tries the real one.
 */
#include "catalogue/database.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Reports the same file system name for every path, so a test can have init_database act as if the
// folder were on exFAT without needing such a disk.
class FixedProbe final : public platform::FileSystemProbe {
public:
    explicit FixedProbe(std::string name) : name_(std::move(name)) {}
    Result<std::string> type_name(const std::filesystem::path&) const override { return name_; }

private:
    std::string name_;
};

// Lists a table's columns in declaration order, which is what cid counts. The table name is pasted
// into the SQL text, so it must not contain a quote.
std::vector<std::string> column_names(Connection& db, std::string_view table) {
    auto statement = db.prepare("SELECT name FROM pragma_table_info('" + std::string(table) + "') ORDER BY cid");
    std::vector<std::string> names;
    while (*statement->step() == Statement::Step::row) names.push_back(*statement->column_text(0));
    return names;
}

TEST(OpenConn, AppliesBusyTimeoutAndPragmas) {
    TempDir dir;
    auto db = open_conn(dir / "uploads.db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    // These three settings belong to a connection and are not stored in the file, so they have to
    // be read through the connection that open_conn returned.
    EXPECT_EQ(*db->query_int64("PRAGMA synchronous"), 2);  // FULL
    EXPECT_EQ(*db->query_int64("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*db->query_int64("PRAGMA busy_timeout"), 5000);
    EXPECT_TRUE(std::filesystem::exists(dir / "uploads.db"));
}

TEST(InitDatabase, CreatesNewUpgradesOldAndKeepsCurrentCatalogues) {
    // The order matters: SQLite appends added columns at the end, so file_date and subdir must
    // also come last in a newly created table for both cases to match.
    const std::vector<std::string> current_columns = {"id",         "origin_type", "image_path", "video_path",
                                                      "video_time", "compressed",  "created_at", "updated_at",
                                                      "file_date",  "subdir"};
    struct Case {
        std::string_view name;
        std::string_view prepare_sql;  // run before init_database
    };
    // The old layout lacks file_date and subdir and already holds a row, so the upgrade has to add
    // columns in place instead of creating the table anew.
    const Case cases[] = {
        {"new", ""},
        {"old", "CREATE TABLE files (id TEXT PRIMARY KEY, origin_type TEXT, image_path TEXT, video_path TEXT, "
                "video_time TEXT, compressed TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
                "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
                "INSERT INTO files (id, image_path, created_at) VALUES ('a1', 'a1.jpg', '2020-01-01 00:00:00');"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "uploads.db";
        // For "new" nothing is opened here, so init_database meets a path without a file.
        if (!c.prepare_sql.empty()) {
            ASSERT_TRUE(Connection::open(path)->execute_batch(c.prepare_sql).ok());
        }

        ASSERT_TRUE(init_database(path).ok());
        // SQLite refuses to add a column that already exists, so the second run has to notice that
        // file_date and subdir are there.
        ASSERT_TRUE(init_database(path).ok()) << "a second run on a current catalogue succeeds";

        auto db = Connection::open(path);
        EXPECT_EQ(column_names(*db, "files"), current_columns);
        EXPECT_EQ(column_names(*db, "staging").size(), 8u);
        // The old row keeps its values, including its creation time, and has NULL in the added
        // columns.
        if (c.name == "old") {
            auto row = db->prepare("SELECT image_path, created_at, file_date, subdir FROM files WHERE id = 'a1'");
            ASSERT_EQ(*row->step(), Statement::Step::row);
            EXPECT_EQ(*row->column_text(0), "a1.jpg");
            EXPECT_EQ(*row->column_text(1), "2020-01-01 00:00:00");
            EXPECT_TRUE(row->column_is_null(2));
            EXPECT_TRUE(row->column_is_null(3));
        }
        // Compares the stored table definition with the constant by cutting off the 13 characters
        // of "CREATE TABLE " and putting the longer opening in front.
        auto sql = db->query_text("SELECT sql FROM sqlite_master WHERE name = 'staging'");
        // SQLite stores the statement without its IF NOT EXISTS.
        EXPECT_EQ("CREATE TABLE IF NOT EXISTS " + sql->substr(std::string_view("CREATE TABLE ").size()),
                  create_staging_table_sql);
    }
}

TEST(InitDatabase, ChoosesTheJournalModeByFileSystem) {
    // The last name has a prefix and capital letters, so recognising the FAT family cannot rely on
    // an exact, case-sensitive match.
    const struct {
        std::string_view file_system;
        std::string_view journal_mode;
        bool fat;
    } cases[] = {
        {"0xef53", "wal", false},
        {"msdos", "delete", true},
        {"exfat", "delete", true},
        {"fuse.exFAT", "delete", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_system);
        TempDir dir;
        LogCapture log;
        const auto path = dir / "uploads.db";
        ASSERT_TRUE(init_database(path, FixedProbe(std::string(c.file_system))).ok());
        // WAL mode is recorded in the database file, so a new connection reports it. The
        // synchronous level is not, which is why EXTRA is checked through the log below.
        EXPECT_EQ(*Connection::open(path)->query_text("PRAGMA journal_mode"), c.journal_mode);
        if (c.fat) {
            EXPECT_EQ(log.count_containing("[WARN][vantrel_lib::server] 检测到 ExFAT/FAT 文件系统，SQLite 将使用 "
                                           "DELETE 日志模式 + EXTRA 同步。强烈建议将备份目录放在 ext4 格式的磁盘上。"),
                      1u);
            EXPECT_TRUE(log.has("INFO", "vantrel_lib::server", "journal_mode 已设为: delete"));
            EXPECT_TRUE(log.has("INFO", "vantrel_lib::server", "synchronous 已设为 EXTRA (最安全)"));
        } else {
            EXPECT_TRUE(log.has("INFO", "vantrel_lib::server", "journal_mode: wal"));
            EXPECT_EQ(log.count_containing("ExFAT"), 0u);
        }
    }
}

TEST(InitDatabase, FailsWithoutTablesWhenTheCatalogueCannotBeOpened) {
    TempDir dir;
    // SQLite can create a missing file but not a missing folder, so opening fails here.
    auto missing_parent = dir / "absent" / "uploads.db";
    EXPECT_FALSE(init_database(missing_parent).ok());
    EXPECT_FALSE(std::filesystem::exists(missing_parent));
}

TEST(SystemProbe, ReportsTheTypeOfAnOrdinaryFolderAsNotFat) {
    TempDir dir;
    auto name = platform::system_file_system_probe().type_name(dir.path());
    ASSERT_TRUE(name.ok()) << name.error().message;
    // Holds as long as the temporary folder of the machine running the tests is not itself on a
    // FAT volume.
    EXPECT_FALSE(platform::is_fat_family_name(*name)) << *name;
    EXPECT_FALSE(platform::system_file_system_probe().type_name(dir / "absent").ok());
}

}  // namespace
}  // namespace vantrel::catalogue

// The name indexes: the lookups by stored name search them instead of
// reading the whole table, and every way a catalogue comes to be leaves them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "catalogue/database.h"
#include "catalogue/migrate.h"
#include "catalogue/rebuild.h"
#include "catalogue/records.h"
#include "catalogue/sqlite.h"
#include "catalogue/storage.h"
#include "support/catalogue_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// In alphabetical order, because index_names sorts by name and the two lists are compared element
// by element.
const std::vector<std::string> all_name_indexes = {"files_compressed", "files_image_path", "files_video_path"};

std::vector<std::string> index_names(const fs::path& catalogue) {
    auto connection = Connection::open(catalogue);
    EXPECT_TRUE(connection.ok());
    // The indexes SQLite makes by itself for a primary key or a unique column have no SQL text, so
    // the last condition leaves only those created by a statement.
    auto statement = connection->prepare(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'files' AND sql IS NOT NULL ORDER BY name");
    EXPECT_TRUE(statement.ok());
    std::vector<std::string> names;
    while (*statement->step() == Statement::Step::row) names.push_back(*statement->column_text(0));
    return names;
}

// The detail lines of SQLite's plan for `sql`.
std::vector<std::string> plan_of(Connection& connection, std::string_view sql) {
    // The statement is planned, not run, so its parameters can stay unbound. The plan's fourth
    // column, number 3, holds the readable detail.
    auto statement = connection.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    EXPECT_TRUE(statement.ok()) << statement.error().message;
    std::vector<std::string> details;
    while (*statement->step() == Statement::Step::row) details.push_back(*statement->column_text(3));
    return details;
}

TEST(NameIndexes, TheLookupsByNameSearchTheThreeIndexesAndReadNoWholeTable) {
    TempDir dir;
    const auto catalogue = dir / "uploads.db";
    ASSERT_TRUE(init_database(catalogue).ok());
    auto connection = open_conn(catalogue);
    ASSERT_TRUE(connection.ok());
    // A step of its own, since init_database does not create these indexes; the last test here
    // relies on that.
    ASSERT_TRUE(create_name_indexes(*connection).ok());
    // Enough rows that a planner with statistics would still choose the same.
    ASSERT_TRUE(connection
                    ->execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                                    "INSERT INTO files (id, image_path, video_path, compressed, subdir) "
                                    "SELECT 'r' || i, 'r' || i || '.jpg', 'r' || i || '.mov', 'r' || i || '.JPG', "
                                    "'2024-01' FROM n; ANALYZE;")
                    .ok());

    // The very SQL texts the lookups export are planned, so a change to a query that loses an
    // index shows up here.
    for (const auto sql : {lookup_subdir_sql, names_used_sql}) {
        SCOPED_TRACE(sql);
        const auto plan = plan_of(*connection, sql);
        std::string joined;
        for (const auto& line : plan) joined += line + "\n";
        for (const auto& index : all_name_indexes) {
            // SQLite writes "USING COVERING INDEX" when an index alone answers a query, and that
            // text would not match here.
            EXPECT_NE(joined.find("USING INDEX " + index), std::string::npos) << joined;
        }
        // Searching backwards from position 0 can match only at the start, so the result is 0
        // exactly when the line begins with SCAN, SQLite's word for reading a table or index from
        // end to end.
        for (const auto& line : plan) EXPECT_NE(line.rfind("SCAN", 0), 0u) << joined;
    }
}

TEST(NameIndexes, EveryWayToACatalogueLeavesThem) {
    struct Case {
        std::string_view name;
        // A plain function pointer is enough because the lambdas capture nothing; each gets a new,
        // empty folder and must leave uploads.db in it.
        void (*make)(const fs::path& folder);
    };
    const Case cases[] = {
        {"a start on a catalogue of an older version, rows and all",
         [](const fs::path& folder) {
             // The row is there before init_storage runs, so the indexes have to be added to a
             // table already in use.
             testing::insert_rows(folder / "uploads.db", {{.id = "a1", .image_path = "a1.jpg", .compressed = "a1.JPG"}});
             ASSERT_TRUE(init_storage(folder).ok());
         }},
        {"a rebuild from the stored files",
         [](const fs::path& folder) {
             testing::lay_out_files(folder, {"origin/2023-11/abc.heic", "origin/2023-11/abc.mov",
                                             "compressed/2023-11/abc.jpg", "origin/2024-01/clip.MP4"});
             // Puts a catalogue in place first, so the rebuild has one to replace and the indexes
             // must be on the new one.
             testing::insert_rows(folder / "uploads.db", {});
             ASSERT_TRUE(rebuild_from_filesystem(folder / "uploads.db", folder));
             // The picture, the video and the preview named abc share one row, so four files give
             // two ids.
             EXPECT_EQ(testing::read_ids(folder / "uploads.db"), (std::vector<std::string>{"abc", "clip"}));
         }},
        {"a migration of the legacy catalogue",
         [](const fs::path& folder) {
             // This leaves the table without name indexes, so the ones found afterwards come from
             // the migration.
             ASSERT_TRUE(init_database(folder / "uploads.db").ok());
             // The stream is a temporary that closes at the end of the statement, so the text is
             // on disk before the migration reads it.
             std::ofstream(folder / "data.json")
                 << R"([{"Id":"a1","originType":"1","imagePath":"a1.jpg","compressed":"a1_c.jpg"}])";
             migrate_from_json(folder, folder / "uploads.db");
             EXPECT_EQ(testing::read_ids(folder / "uploads.db"), std::vector<std::string>{"a1"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogCapture log;
        c.make(dir.path());
        std::string logged;
        for (const auto& line : log.lines()) logged += line + "\n";
        // The log is attached because a failed rebuild or migration would otherwise show up here
        // just as a missing index.
        EXPECT_EQ(index_names(dir / "uploads.db"), all_name_indexes) << logged;
    }
}

TEST(NameIndexes, ATableWithoutThemReadsTheWholeTable) {
    // The plan test above means something only if the plan differs without
    // the indexes.
    TempDir dir;
    // create_name_indexes is left out on purpose; the plan must then begin with a scan.
    ASSERT_TRUE(init_database(dir / "uploads.db").ok());
    auto connection = open_conn(dir / "uploads.db");
    ASSERT_TRUE(connection.ok());
    const auto plan = plan_of(*connection, lookup_subdir_sql);
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan.front().rfind("SCAN", 0), 0u);
}

}  // namespace
}  // namespace vantrel::catalogue

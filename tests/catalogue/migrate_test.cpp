/*
 * Checks the takeover of a legacy data.json into the SQLite catalogue, and how it fits into the
 * service start. The migration reads and parses the JSON first, goes on only if the catalogue has
 * no rows, inserts the entries one by one and then copies the JSON to data.json.backup. Its
 * outcome shows in three places: the rows, the files left in the folder and the log lines, whose
 * exact text is part of what is tested. The start sequence adds the storage setup before it and
 * the consistency check after it, which may remove rows just migrated.
 */
#include "catalogue/migrate.h"

#include <gtest/gtest.h>

#include "catalogue/consistency.h"
#include "catalogue/sqlite.h"
#include "catalogue/storage.h"
#include "support/catalogue_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

namespace fs = std::filesystem;
using testing::FileRow;
using testing::LogCapture;
using testing::TempDir;

// The log target that the migration's lines carry, in the form LogCapture::has takes.
constexpr std::string_view migrate = "vantrel_lib::migrate";

// Drops the lines of other targets, so a test can compare the migration's whole output in order
// without depending on what other modules log.
std::vector<std::string> migrate_lines(const LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
        if (line.find("[vantrel_lib::migrate]") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

TEST(Migration, WithoutDataJsonLogsOnlyThatItSkips) {
    TempDir dir;
    LogCapture log;
    migrate_from_json(dir.path(), dir / "uploads.db");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[INFO][vantrel_lib::migrate] 未找到 data.json，跳过数据迁移"});
    // Opening a catalogue would create the file, so its absence shows that the legacy file is
    // looked for first.
    EXPECT_FALSE(fs::exists(dir / "uploads.db"));
}

TEST(Migration, ALegacyFileItCannotUseLeavesTheCatalogueUntouched) {
    struct Case {
        std::string_view name;
        std::string content;
        std::string line_start;  // the one log line starts with this
    };
    // Each case stops at a different step: invalid UTF-8 is a failure to read, broken syntax and a
    // top-level object are failures to parse, and an empty array is no error at all.
    const Case cases[] = {
        {"empty array", " [ ] ", "[INFO][vantrel_lib::migrate] data.json 为空，跳过数据迁移"},
        {"object", R"({"Id": "a1"})", "[ERROR][vantrel_lib::migrate] 解析 data.json 失败: expected a JSON array"},
        {"not JSON", "[{\"Id\": ", "[ERROR][vantrel_lib::migrate] 解析 data.json 失败: [json.exception.parse_error"},
        {"invalid UTF-8", "[{\"Id\": \"a\xff\"}]", "[ERROR][vantrel_lib::migrate] 读取 data.json 失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testing::write_file(dir / "data.json", c.content);
        LogCapture log;
        migrate_from_json(dir.path(), dir / "uploads.db");
        const auto lines = migrate_lines(log);
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_TRUE(lines[0].starts_with(c.line_start)) << lines[0];
        // No copy is made of a file from which nothing was taken over.
        EXPECT_FALSE(fs::exists(dir / "data.json.backup"));
        EXPECT_FALSE(fs::exists(dir / "uploads.db"));
        EXPECT_EQ(testing::read_file(dir / "data.json"), c.content);
    }
}

TEST(Migration, ADirectoryNamedDataJsonCannotBeRead) {
    TempDir dir;
    // A directory exists under the name, so the check for a missing file does not catch it; the
    // failure comes from reading, with the system's error 21.
    fs::create_directories(dir / "data.json");
    LogCapture log;
    migrate_from_json(dir.path(), dir / "uploads.db");
    EXPECT_TRUE(log.has("ERROR", migrate, "读取 data.json 失败: Is a directory (os error 21)"))
        << ::testing::PrintToString(log.lines());
}

TEST(Migration, TakesOverTheEntriesInArrayOrderAndKeepsACopy) {
    TempDir dir;
    // An entry counts only if it is an object with a non-empty string under "Id", spelled exactly
    // so. The number 5, the empty string, "id", the bare values and the nested array are passed
    // over without a log line. Other fields that are not strings, such as originType 3 or the
    // compressed array in b2, become empty text and do not cost the entry its row.
    const std::string legacy = R"([
        {"Id": "a1", "originType": "1", "imagePath": "a1.jpg", "compressed": "a1_c.jpg", "extra": true},
        {"Id": 5, "imagePath": "five.jpg"},
        {"Id": "", "imagePath": "empty.jpg"},
        {"id": "lower", "imagePath": "lower.jpg"},
        7, "text", null, [{"Id": "nested"}],
        {"Id": "b2", "originType": 3, "imagePath": null, "videoPath": "b2.mov", "videoTime": "12.5",
         "compressed": ["b2.jpg"]},
        {"Id": "dup", "imagePath": "first.jpg"},
        {"Id": "dup", "imagePath": "second.jpg", "videoTime": "中文"}
    ])";
    testing::write_file(dir / "data.json", legacy);
    // Creates the files table without rows; the migration does not create it, and a single row
    // would make it skip.
    testing::insert_rows(dir / "uploads.db", {});

    LogCapture log;
    migrate_from_json(dir.path(), dir / "uploads.db");

    const auto rows = testing::read_rows(dir / "uploads.db");
    const std::vector<FileRow> expected = {
        {"a1", "1", "a1.jpg", "", "", "a1_c.jpg", std::nullopt, std::nullopt},
        {"b2", "", "", "b2.mov", "12.5", "", std::nullopt, std::nullopt},
        {"dup", "", "second.jpg", "", "中文", "", std::nullopt, std::nullopt},
    };
    // The later "dup" replaces the earlier one. The last two columns, the file date and the month
    // folder, stay null, as the migration does not fill them.
    EXPECT_EQ(rows, expected);
    // The count is of inserts, not of rows: a1, b2 and "dup" twice make 4, though three rows
    // remain.
    EXPECT_EQ(migrate_lines(log),
              (std::vector<std::string>{
                  "[INFO][vantrel_lib::migrate] 成功从 JSON 迁移 4 条记录到 SQLite",
                  "[INFO][vantrel_lib::migrate] 已备份原 JSON 文件到: " + (dir / "data.json.backup").string()}));
    EXPECT_EQ(testing::read_file(dir / "data.json.backup"), legacy);
    // The legacy file is copied, not moved, so it is found again at the next start.
    EXPECT_EQ(testing::read_file(dir / "data.json"), legacy);
}

TEST(Migration, ACatalogueThatHasRowsIsLeftAsItIs) {
    TempDir dir;
    testing::write_file(dir / "data.json", R"([{"Id": "a1"}])");
    // One row is enough to stop the migration, even one that has nothing to do with the legacy
    // entries.
    testing::insert_rows(dir / "uploads.db", {{.id = "existing"}});
    LogCapture log;
    migrate_from_json(dir.path(), dir / "uploads.db");
    EXPECT_EQ(migrate_lines(log),
              std::vector<std::string>{"[INFO][vantrel_lib::migrate] 数据库已有 1 条记录，跳过数据迁移"});
    EXPECT_EQ(testing::read_ids(dir / "uploads.db"), std::vector<std::string>{"existing"});
    EXPECT_FALSE(fs::exists(dir / "data.json.backup"));
}

TEST(Migration, AFailedInsertIsLoggedAndTheOthersStay) {
    TempDir dir;
    testing::write_file(dir / "data.json", R"([{"Id": "a"}, {"Id": "bad"}, {"Id": "c"}])");
    // An older copy is expected to be overwritten, as the last check shows.
    testing::write_file(dir / "data.json.backup", "an older copy");
    testing::insert_rows(dir / "uploads.db", {});
    // The trigger refuses one id. ABORT undoes just the statement that failed, so the rows before
    // and after it can stay.
    ASSERT_TRUE(Connection::open(dir / "uploads.db")
                    ->execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.id = 'bad' "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
    LogCapture log;
    migrate_from_json(dir.path(), dir / "uploads.db");
    EXPECT_EQ(testing::read_ids(dir / "uploads.db"), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(log.has("ERROR", migrate, "迁移记录失败 bad: refused"));
    // Two of three: the refused entry is left out of the count.
    EXPECT_TRUE(log.has("INFO", migrate, "成功从 JSON 迁移 2 条记录到 SQLite"));
    EXPECT_EQ(testing::read_file(dir / "data.json.backup"), R"([{"Id": "a"}, {"Id": "bad"}, {"Id": "c"}])");
}

TEST(Migration, WithoutAFilesTableEveryInsertFailsAndTheCopyIsStillMade) {
    TempDir dir;
    testing::write_file(dir / "data.json", R"([{"Id": "a"}])");
    LogCapture log;
    // Nothing has created the table here. That is not taken for a catalogue with rows, so the
    // migration goes on to the inserts, and their failure does not hold back the copy.
    migrate_from_json(dir.path(), dir / "uploads.db");
    EXPECT_EQ(migrate_lines(log),
              (std::vector<std::string>{
                  "[ERROR][vantrel_lib::migrate] 迁移记录失败 a: no such table: files",
                  "[INFO][vantrel_lib::migrate] 成功从 JSON 迁移 0 条记录到 SQLite",
                  "[INFO][vantrel_lib::migrate] 已备份原 JSON 文件到: " + (dir / "data.json.backup").string()}));
}

TEST(Migration, ACopyThatCannotBeMadeIsReportedInTheSystemsWords) {
    TempDir dir;
    testing::write_file(dir / "data.json", R"([{"Id": "a", "originType": "1", "imagePath": "a.jpg"}])");
    // A directory under the copy's name makes the copying fail whatever the user's rights. It is
    // logged as a warning, not as an error.
    fs::create_directory(dir / "data.json.backup");
    ASSERT_TRUE(init_storage(dir.path()).ok());
    LogCapture log;
    migrate_from_json(dir.path(), dir / "uploads.db");
    EXPECT_TRUE(log.has("WARN", migrate, "备份 data.json 失败: Is a directory (os error 21)"))
        << ::testing::PrintToString(log.lines());
}

// The service start runs the checks in this order.
void start(const fs::path& folder) {
    // Comes first because the migration needs the files table to exist.
    ASSERT_TRUE(init_storage(folder).ok());
    migrate_from_json(folder, folder / "uploads.db");
    // Comes after the migration, so that it also sees the rows just taken over.
    check_file_list(folder, folder / "uploads.db");
}

TEST(StartSequence, MigratedRowsWithoutTheirPreviewAreRemovedByTheSameStart) {
    TempDir dir;
    // The three entries share one picture that exists, so the preview alone decides. Migrated rows
    // have no month folder, so m_c.jpg is looked for directly under compressed/ and not found in
    // 2023-11.
    testing::write_file(dir / "data.json", R"([
        {"Id": "kept", "originType": "1", "imagePath": "k.jpg", "compressed": "k_c.jpg"},
        {"Id": "no_preview", "originType": "1", "imagePath": "k.jpg", "compressed": ""},
        {"Id": "preview_in_month", "originType": "1", "imagePath": "k.jpg", "compressed": "m_c.jpg"}
    ])");
    testing::lay_out_files(dir.path(), {"origin/k.jpg", "compressed/k_c.jpg", "compressed/2023-11/m_c.jpg"});

    LogCapture log;
    start(dir.path());
    EXPECT_EQ(testing::read_ids(dir / "uploads.db"), std::vector<std::string>{"kept"});
    EXPECT_TRUE(log.has("INFO", migrate, "成功从 JSON 迁移 3 条记录到 SQLite"));
    EXPECT_TRUE(log.has("INFO", "vantrel_lib::consistency",
                        "数据一致性检查完成，保留 1 条记录，删除 2 条不完整记录（文件未删除）"));

    LogCapture second;
    start(dir.path());
    // data.json is still there, but the one row left stops the migration, so the two removed
    // entries do not come back.
    EXPECT_TRUE(second.has("INFO", migrate, "数据库已有 1 条记录，跳过数据迁移"));
    EXPECT_EQ(testing::read_ids(dir / "uploads.db"), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace vantrel::catalogue

/*
 * Carries the entries of a legacy JSON catalogue over into the SQLite table, once. The file is
 * read, checked as UTF-8, parsed and found to be a non-empty array before the database is opened,
 * so a bad file ends the run with a log line and no database access. Usable entries then become
 * records written in batches, followed by the indexes and a copy of the JSON file. Since the JSON
 * file stays in place, the record count is what keeps a later start from migrating again.
 */
#include "catalogue/migrate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/batched_writes.h"
#include "catalogue/database.h"
#include "catalogue/records.h"
#include "catalogue/sqlite.h"
#include "common/errno_error.h"
#include "common/file_io.h"
#include "common/unicode.h"
#include "logging/log.h"
#include "platform/directories.h"

namespace vantrel::catalogue {

namespace fs = std::filesystem;
using logging::Target;

namespace {

constexpr std::string_view legacy_file_name = "data.json";
constexpr std::string_view backup_file_name = "data.json.backup";

// One entry of the legacy catalogue; a key that is missing or not a string
// reads as empty text.
struct LegacyEntry {
    // Never empty in what entries_of returns.
    std::string id;
    std::string origin_type;
    std::string image_path;
    std::string video_path;
    std::string video_time;
    std::string compressed;
};

Result<std::string> read_utf8_file(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return text.error();
    // One invalid byte refuses the whole file, so nothing is migrated from it.
    if (!is_valid_utf8(*text)) return Error{"file is not valid UTF-8 text", EILSEQ};
    return text;
}

// Turns the JSON library's exceptions into an error result, so none of its parse errors leaves
// this function. An empty text fails to parse, while "[]" succeeds and is left to the caller.
Result<nlohmann::json> parse_array(const std::string& text) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // The code here is the JSON library's own exception number, not an errno value as in
        // read_utf8_file.
        return Error{e.what(), e.id};
    }
    if (!value.is_array()) return Error{std::string("expected a JSON array at the top level, found ") + value.type_name()};
    return value;
}

// Checks the type before get, which would throw on a mismatch. An "Id" of 42 therefore reads as
// empty text, and entries_of drops that entry.
std::string string_member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// The array's entries in array order, without the elements that are not
// objects or have no usable "Id".
std::vector<LegacyEntry> entries_of(const nlohmann::json& array) {
    std::vector<LegacyEntry> entries;
    for (const auto& element : array) {
        if (!element.is_object()) continue;
        // Filled by position, and every field is a string: swapping two of them would still
        // compile and put values into the wrong columns.
        LegacyEntry entry{string_member(element, "Id"),        string_member(element, "originType"),
                          string_member(element, "imagePath"), string_member(element, "videoPath"),
                          string_member(element, "videoTime"), string_member(element, "compressed")};
        if (entry.id.empty()) continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

FileRecord record_of(const LegacyEntry& entry) {
    // The order must match FileRecord's fields. The two trailing {} leave empty what a legacy
    // entry has no value for.
    return {entry.id, entry.origin_type, entry.image_path, entry.video_path, entry.video_time, entry.compressed, {}, {}};
}

// Returns how many entries were reported as written, which can be fewer than were passed in.
int insert_entries(Connection& connection, const std::vector<LegacyEntry>& entries) {
    int migrated = 0;
    auto insert = RecordWriter::for_migration(connection);
    run_batched_writes(
        connection, entries.size(),
        [&](std::size_t i) -> Status {
            // A writer that could not be prepared is not an early exit: its error becomes the
            // outcome of each write tried, so the log names the entries concerned.
            if (!insert) return insert.error();
            return insert->write(record_of(entries[i]));
        },
        [&](std::size_t i, const Status& outcome) {
            // Counts from the outcome reported for the entry, not from the return of write. A
            // failure is logged with the entry's id and has no way to stop the run from here.
            if (outcome) {
                ++migrated;
            } else {
                logging::error(Target::migrate, "迁移记录失败 {}: {}", entries[i].id, outcome.error().message);
            }
        });
    return migrated;
}

// A failed copy is only a warning, because the rows are already written and the original file is
// untouched.
void copy_legacy_file(const fs::path& legacy, const fs::path& folder) {
    const fs::path backup = folder / std::string(backup_file_name);
    if (auto copied = platform::copy_file(legacy, backup); !copied) {
        logging::warn(Target::migrate, "备份 data.json 失败: {}", copied.error().message);
    } else {
        logging::info(Target::migrate, "已备份原 JSON 文件到: {}", backup.string());
    }
}

}  // namespace

void migrate_from_json(const fs::path& folder, const fs::path& catalogue) {
    const fs::path legacy = folder / std::string(legacy_file_name);
    std::error_code ec;
    if (const auto status = fs::status(legacy, ec); ec || !fs::exists(status)) {
        logging::info(Target::migrate, "未找到 data.json，跳过数据迁移");
        return;
    }
    auto text = read_utf8_file(legacy);
    if (!text) {
        logging::error(Target::migrate, "读取 data.json 失败: {}", text.error().message);
        return;
    }
    auto array = parse_array(*text);
    if (!array) {
        logging::error(Target::migrate, "解析 data.json 失败: {}", array.error().message);
        return;
    }
    // Looks at the raw array: one holding only unusable elements goes on and ends with 0 migrated
    // rows.
    if (array->empty()) {
        logging::info(Target::migrate, "data.json 为空，跳过数据迁移");
        return;
    }

    auto connection = open_bare(catalogue);
    if (!connection) {
        logging::error(Target::migrate, "打开数据库失败: {}", connection.error().message);
        return;
    }
    // A failed count is taken as an empty table.
    if (auto count = count_records(*connection); count && *count > 0) {
        // A single existing row is enough to skip, so entries are never added to a catalogue
        // already in use.
        logging::info(Target::migrate, "数据库已有 {} 条记录，跳过数据迁移", *count);
        return;
    }

    const int migrated = insert_entries(*connection, entries_of(*array));
    logging::info(Target::migrate, "成功从 JSON 迁移 {} 条记录到 SQLite", migrated);
    // Usually made at the start already; a catalogue that missed them there
    // gets them once its rows are in.
    if (migrated > 0) {
        // A failure here leaves the migrated rows in place and the copy below still follows.
        if (auto indexed = create_name_indexes(*connection); !indexed) {
            logging::error(Target::migrate, "创建索引失败: {}", indexed.error().message);
        }
    }
    // Reached even when no entry was migrated.
    copy_legacy_file(legacy, folder);
}

}  // namespace vantrel::catalogue

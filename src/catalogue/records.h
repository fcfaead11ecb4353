// The rows of the catalogue's two tables: `files`, one record per stored item,
// and `staging`, one row per item that waits for parts. This module is the one
// place that holds their statements (whose texts are fixed); the others call
// it. Every call runs on a connection the caller opened and returns SQLite's
// error as a result value. A connection belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/sqlite.h"
#include "common/result.h"

namespace vantrel::catalogue {

// The two statements that find records by a stored name. Each term of their
// OR is answered by one of the name indexes (database.h), so SQLite takes the
// union of three index searches instead of reading the whole table; shown
// here so that a test can hold their query plans to that.
// Downloads find a file by its name alone, in any column and any month.
inline constexpr std::string_view names_used_sql =
    "SELECT COUNT(*) FROM files WHERE id <> ?1 AND (image_path IN (?2, ?3, ?4) OR video_path IN (?2, ?3, ?4)"
    " OR compressed IN (?2, ?3, ?4))";
inline constexpr std::string_view lookup_subdir_sql =
    "SELECT subdir FROM files\n"
    "         WHERE image_path = ?1 OR video_path = ?1 OR compressed = ?1\n"
    "         LIMIT 1";

// What an item is, by the origin type the phone sends and the rows keep as
// text: "1" a photo, "2" a video, "3" a live photo (a picture and a video).
// Rows are decoded where they are read; any other text is `other` and is
// kept in the rows as it came.
enum class ItemKind { photo, video, live_photo, other };
ItemKind item_kind_of(std::string_view origin_type);
// "1", "2", "3"; "-1" for other.
std::string_view origin_type_of(ItemKind kind);

// ---- staging ----

enum class StagedColumn { image, video, compressed };

struct StagedPart {
    std::string id;
    StagedColumn column = StagedColumn::image;
    std::string origin_type;
    std::string staged_name;
    std::string video_time;  // written for a video only
    std::optional<std::string> file_date;
};

// Inserts the item's staging row or updates it with this part.
Status stage_part(Connection& connection, const StagedPart& part);

struct StagingRow {
    std::string origin_type;  // NULL reads as ""
    ItemKind kind = ItemKind::other;  // decoded from origin_type
    TextOrNull image_name;
    TextOrNull video_name;
    TextOrNull compressed_name;
    TextOrNull video_time;
    TextOrNull file_date;
};

// The item's staging row; absent when it has none.
Result<std::optional<StagingRow>> read_staging_row(Connection& connection, std::string_view id);

// An item that waits, with the staged names its row holds.
struct WaitingItem {
    std::string id;
    std::vector<std::string> staged_names;
};
Result<std::vector<WaitingItem>> list_waiting_items(Connection& connection);

// Gives up the items that have waited more than 30 days for their parts.
Status drop_expired_staging_rows(Connection& connection);

// ---- files ----

struct FileRecord {
    std::string id;
    std::string origin_type;
    TextOrNull image_path;
    TextOrNull video_path;
    std::string video_time;
    TextOrNull compressed;
    TextOrNull file_date;
    std::string subdir;
};

// Writes that belong to the same transaction as the records (the stored
// files' hashes following their files).
using AlsoInTransaction = std::function<Status()>;

// The record of a committed item, written and its staging row dropped in one
// transaction, with `also` when given; a record of the same id is replaced
// (its created_at stays).
Status record_committed_item(Connection& connection, const FileRecord& record, const AlsoInTransaction& also = {});
// The same for several items in one transaction: all are written or none.
Status record_committed_items(Connection& connection, std::span<const FileRecord> records,
                              const AlsoInTransaction& also = {});

// The stored names and month folder of the item's record; absent without one.
// A stored value of another type than text names no file and reads as NULL.
struct StoredNames {
    TextOrNull image_path;
    TextOrNull video_path;
    TextOrNull compressed;
    TextOrNull subdir;
};
Result<std::optional<StoredNames>> read_stored_names(Connection& connection, std::string_view id);

// True when a record of another item than `id` uses one of `names` in any
// of its three name columns.
Result<bool> names_used_by_others(Connection& connection, std::string_view id,
                                  const std::array<std::string, 3>& names);

Result<std::int64_t> count_records(Connection& connection);

// The columns of one record that the listing shows, in the listing's order
// (id, origin_type, image_path, video_path, video_time, compressed,
// file_date); NULL reads as empty. The views are valid only during the call.
using ListedRecord = std::array<std::string_view, 7>;
// Every record, newest first, read in place; stops at the first error of the
// catalogue or of `each`. A value that is not text or NULL is an error.
Status for_each_listed_record(Connection& connection, const std::function<Status(const ListedRecord&)>& each);

// One record as the library's figures read it: its kind, its files and when
// it was last written (seconds since 1970 UTC; absent when unreadable). A
// name column that does not hold text reads as no file. The views are valid
// only during the call.
struct TalliedRecord {
    std::string_view id;
    ItemKind kind = ItemKind::other;
    std::optional<std::string_view> image_path;
    std::optional<std::string_view> video_path;
    std::optional<std::string_view> compressed;
    std::string_view subdir;
    std::optional<std::int64_t> updated_at;
};
// Every record, in the order they were first written.
Status for_each_tallied_record(Connection& connection, const std::function<void(const TalliedRecord&)>& each);

// The month folder of the item that stores `name` as one of its files;
// absent when no record does or its subdir is NULL.
Result<std::optional<std::string>> month_folder_of(Connection& connection, std::string_view name);

// Writes records one after another on one prepared statement, for the batches
// of the start-up checks.
class RecordWriter {
public:
    // The rebuild's plain insert of all eight columns.
    static Result<RecordWriter> for_rebuild(Connection& connection);
    // The legacy migration's insert-or-replace of the first six columns; the
    // values left out of the record are not written.
    static Result<RecordWriter> for_migration(Connection& connection);
    // Deletes the record of `record.id`; the other values are not used.
    static Result<RecordWriter> for_removal(Connection& connection);

    Status write(const FileRecord& record);

private:
    enum class Kind { rebuild, migration, removal };
    RecordWriter(Kind kind, Statement statement) : kind_(kind), statement_(std::move(statement)) {}
    Kind kind_;
    Statement statement_;
};

// The names of one record as the consistency check reads them (NULL as "").
struct RecordFiles {
    std::string id;
    std::string image_path;
    std::string video_path;
    std::string compressed;
    std::string subdir;
};

// Every record's names in SQLite's scan order. Preparing and reading fail
// apart, so that a caller can tell them apart.
class RecordFilesScan {
public:
    static Result<RecordFilesScan> prepare(Connection& connection);
    // Reads the next record into `record`, reusing its strings' room; false
    // after the last.
    Result<bool> next(RecordFiles& record);

private:
    explicit RecordFilesScan(Statement statement) : statement_(std::move(statement)) {}
    Statement statement_;
};

}  // namespace vantrel::catalogue

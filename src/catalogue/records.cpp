/*
 * Holds the SQL for the `staging` and `files` tables and the functions that run it on an open
 * Connection. Parts of an item are first gathered in one `staging` row under its id; the commit
 * then writes the `files` row from the FileRecord the caller supplies and deletes the staging row
 * in the same transaction. Other functions look up single rows or walk a whole table, while
 * RecordWriter and RecordFilesScan keep one prepared statement for repeated use. Readers pick
 * columns by index, so a SELECT and the loop that reads it must change together.
 */
#include "catalogue/records.h"

#include <fmt/format.h>

#include "catalogue/layout.h"

namespace vantrel::catalogue {

namespace {

// The conflict branch touches only this part's name, so a video or compressed name staged earlier
// under the same id survives. COALESCE keeps the date already stored when the new part brings
// none, and renewing updated_at restarts the row's keep time.
constexpr std::string_view stage_image_sql =
    "INSERT INTO staging (id, origin_type, image_name, file_date) VALUES (?1, ?2, ?3, ?4)\n"
    "             ON CONFLICT(id) DO UPDATE SET\n"
    "                origin_type = ?2, image_name = ?3, file_date = COALESCE(?4, file_date),\n"
    "                updated_at = CURRENT_TIMESTAMP";

// The video time takes ?4 here, which moves the date to ?5; stage_part has to bind in that order.
// A new video time replaces the old one even when it is NULL, unlike the date.
constexpr std::string_view stage_video_sql =
    "INSERT INTO staging (id, origin_type, video_name, video_time, file_date) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT(id) DO UPDATE SET\n"
    "                origin_type = ?2, video_name = ?3, video_time = ?4,\n"
    "                file_date = COALESCE(?5, file_date), updated_at = CURRENT_TIMESTAMP";

constexpr std::string_view stage_compressed_sql =
    "INSERT INTO staging (id, origin_type, compressed_name, file_date) VALUES (?1, ?2, ?3, ?4)\n"
    "             ON CONFLICT(id) DO UPDATE SET\n"
    "                origin_type = ?2, compressed_name = ?3, file_date = COALESCE(?4, file_date),\n"
    "                updated_at = CURRENT_TIMESTAMP";

// read_staging_row relies on this column order: the origin type at 0, then the five columns in the
// order of its pointer table.
constexpr std::string_view read_staging_sql =
    "SELECT origin_type, image_name, video_name, compressed_name, video_time, file_date\n"
    "         FROM staging WHERE id = ?1";

constexpr std::string_view list_staging_sql = "SELECT id, image_name, video_name, compressed_name FROM staging";

// The keep time in days: "DELETE FROM staging WHERE updated_at < datetime('now', '-30 days')".
constexpr std::string_view drop_expired_staging_sql =
    "DELETE FROM staging WHERE updated_at < datetime('now', '-{} days')";

// Unlike staging, a conflict overwrites each of these values, NULLs included, so the caller must
// pass the complete record and not just what changed. created_at is left alone, so backing an item
// up again does not move it in the list ordered by that column.
constexpr std::string_view commit_sql =
    "INSERT INTO files\n"
    "            (id, origin_type, image_path, video_path, video_time, compressed, file_date, subdir)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
    "         ON CONFLICT(id) DO UPDATE SET\n"
    "            origin_type = ?2, image_path = ?3, video_path = ?4, video_time = ?5,\n"
    "            compressed = ?6, file_date = ?7, subdir = ?8, updated_at = CURRENT_TIMESTAMP";

constexpr std::string_view drop_staging_sql = "DELETE FROM staging WHERE id = ?1";

constexpr std::string_view read_stored_names_sql =
    "SELECT image_path, video_path, compressed, subdir FROM files WHERE id = ?1";


constexpr std::string_view count_records_sql = "SELECT COUNT(*) FROM files";

constexpr std::string_view list_files_sql =
    "SELECT id, origin_type, image_path, video_path, video_time, compressed, file_date\n"
    "             FROM files ORDER BY created_at DESC";


// No conflict clause: a second row with the same id makes the write fail instead of silently
// replacing the first.
constexpr std::string_view rebuild_insert_sql =
    "INSERT INTO files\n"
    "                (id, origin_type, image_path, video_path, video_time, compressed, file_date, subdir)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// REPLACE deletes a row with the same id before inserting, so columns not named here, such as
// file_date and subdir, fall back to their defaults instead of keeping old values.
constexpr std::string_view migration_insert_sql =
    "INSERT OR REPLACE INTO files\n"
    "             (id, origin_type, image_path, video_path, video_time, compressed)\n"
    "             VALUES (?, ?, ?, ?, ?, ?)";

constexpr std::string_view remove_record_sql = "DELETE FROM files WHERE id = ?";

constexpr std::string_view scan_record_files_sql = "SELECT id, image_path, video_path, compressed, subdir FROM files";

// Oldest first, so that of two records backed up in one second the later
// row counts as the newer.
constexpr std::string_view tally_records_sql =
    "SELECT id, origin_type, image_path, video_path, compressed, subdir,"
    " CAST(strftime('%s', updated_at) AS INTEGER) FROM files ORDER BY rowid";

// The return after the switch covers a value outside the enumeration, which would otherwise run
// off the end of the function; such a value is staged as an image.
std::string_view staging_sql_for(StagedColumn column) {
    switch (column) {
        case StagedColumn::image: return stage_image_sql;
        case StagedColumn::video: return stage_video_sql;
        case StagedColumn::compressed: return stage_compressed_sql;
    }
    return stage_image_sql;
}

// Prepares `sql`, binds `values` to it and steps once: the statement on its
// first row, or absent when the query returns none.
template <class... Values>
Result<std::optional<Statement>> first_row(Connection& connection, std::string_view sql, const Values&... values) {
    // The result has three outcomes: an error, an empty optional for no row, or a statement
    // standing on its row. Callers therefore test `found` first, then `*found`, and reach the
    // statement as `**found`.
    auto statement = connection.prepare(sql);
    if (!statement) return statement.error();
    if (auto bound = statement->bind_all(values...); !bound) return bound.error();
    auto step = statement->step();
    if (!step) return step.error();
    if (*step != Statement::Step::row) return std::optional<Statement>();
    // The statement itself is handed over because the column values are read from it; the caller
    // must keep it alive while reading them.
    return std::optional<Statement>(std::move(*statement));
}

// Runs a statement that takes only the id.
Status run_with_id(Connection& connection, std::string_view sql, std::string_view id) {
    // Deleting an id that has no row still succeeds, as SQLite does not treat zero affected rows
    // as an error.
    auto statement = connection.prepare(sql);
    if (!statement) return statement.error();
    if (auto bound = statement->bind_all(id); !bound) return bound;
    return statement->run();
}

}  // namespace

// Inserts the item's staging row or fills in one more part of it, so the parts may arrive in any
// order and a repeated part just replaces its name.
Status stage_part(Connection& connection, const StagedPart& part) {
    auto statement = connection.prepare(staging_sql_for(part.column));
    if (!statement) return statement.error();
    const Status bound =
        part.column == StagedColumn::video
            ? statement->bind_all(part.id, part.origin_type, part.staged_name, part.video_time, part.file_date)
            : statement->bind_all(part.id, part.origin_type, part.staged_name, part.file_date);
    if (!bound) return bound;
    return statement->run();
}

// Matches the exact text only: "1" is a photo, while "", "-1" and "01" all become `other`.
ItemKind item_kind_of(std::string_view origin_type) {
    if (origin_type == "1") return ItemKind::photo;
    if (origin_type == "2") return ItemKind::video;
    if (origin_type == "3") return ItemKind::live_photo;
    return ItemKind::other;
}

// Inverse of item_kind_of for the three known kinds only. Other texts do not survive the round
// trip: "7" reads as `other` and is written back as "-1".
std::string_view origin_type_of(ItemKind kind) {
    switch (kind) {
        case ItemKind::photo: return "1";
        case ItemKind::video: return "2";
        case ItemKind::live_photo: return "3";
        case ItemKind::other: break;
    }
    return "-1";
}

// Absent when nothing is staged under the id. A column that cannot be read as text fails the whole
// call, so a caller never gets a half-filled row.
Result<std::optional<StagingRow>> read_staging_row(Connection& connection, std::string_view id) {
    auto found = first_row(connection, read_staging_sql, id);
    if (!found) return found.error();
    if (!*found) return std::optional<StagingRow>();
    Statement& statement = **found;
    StagingRow row;
    // Slot 0 is null because the origin type goes through its own branch, which also derives the
    // kind; the pointer must never be followed.
    TextOrNull* columns[] = {nullptr, &row.image_name, &row.video_name, &row.compressed_name, &row.video_time,
                             &row.file_date};
    for (int column = 0; column < 6; ++column) {
        auto value = statement.column_text_or_null(column);
        if (!value) return value.error();
        if (column == 0) {
            // A NULL origin type becomes "", which gives the kind `other`.
            row.origin_type = value->value_or("");
            row.kind = item_kind_of(row.origin_type);
        } else {
            *columns[column] = std::move(*value);
        }
    }
    return std::optional<StagingRow>(std::move(row));
}

Result<std::vector<WaitingItem>> list_waiting_items(Connection& connection) {
    auto statement = connection.prepare(list_staging_sql);
    if (!statement) return statement.error();
    std::vector<WaitingItem> items;
    for (;;) {
        auto step = statement->step();
        if (!step) return step.error();
        if (*step != Statement::Step::row) return items;
        auto id = statement->column_text_or_null(0);
        // Skips a row whose id is NULL or unreadable, rather than failing the list; only a failed
        // step ends it with an error.
        if (!id || !*id) continue;
        WaitingItem item{std::move(**id), {}};
        for (int column = 1; column <= 3; ++column) {
            auto name = statement->column_text_or_null(column);
            // Absent names are left out, so a position in staged_names does not tell which part a
            // name belongs to. An item with no names is still listed, with an empty vector.
            if (name && *name) item.staged_names.push_back(std::move(**name));
        }
        items.push_back(std::move(item));
    }
}

Status drop_expired_staging_rows(Connection& connection) {
    // Formatted once, on the first call, then reused. CURRENT_TIMESTAMP and datetime('now') both
    // give UTC in the same text form, so comparing them as text orders them by time. With 30 days,
    // a row exactly 30 days old stays, since the comparison is strict.
    static const std::string sql = fmt::format(fmt::runtime(drop_expired_staging_sql), keep_time.count());
    return connection.execute_batch(sql);
}

// Wraps the record in a span of one without copying it, so single and batch commits follow the
// same path.
Status record_committed_item(Connection& connection, const FileRecord& record, const AlsoInTransaction& also) {
    return record_committed_items(connection, std::span<const FileRecord>(&record, 1), also);
}

// Commits all the records or none: each failure returns before commit() is reached. When an id
// occurs twice, the later record wins through the conflict clause, and its second staging delete
// finds nothing. With no records, `also` still runs and the transaction is still committed.
Status record_committed_items(Connection& connection, std::span<const FileRecord> records,
                              const AlsoInTransaction& also) {
    auto transaction = Transaction::begin(connection);
    if (!transaction) return transaction.error();
    auto statement = connection.prepare(commit_sql);
    if (!statement) return statement.error();
    for (const auto& record : records) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so from
        // the second record on this is required.
        if (auto reset = statement->reset(); !reset) return reset;
        if (auto bound = statement->bind_all(record.id, record.origin_type, record.image_path, record.video_path,
                                             record.video_time, record.compressed, record.file_date, record.subdir);
            !bound) {
            return bound;
        }
        if (auto ran = statement->run(); !ran) return ran;
        // Dropping the staging row in the same transaction means an item cannot end up both
        // committed and still waiting, nor lose its staging row without gaining its record.
        if (auto dropped = run_with_id(connection, drop_staging_sql, record.id); !dropped) return dropped;
    }
    // Runs after the rows are written but before the commit, so its failure keeps the records from
    // being committed. An empty function is skipped.
    if (also) {
        if (auto done = also(); !done) return done;
    }
    return transaction->commit();
}

Result<std::optional<StoredNames>> read_stored_names(Connection& connection, std::string_view id) {
    auto found = first_row(connection, read_stored_names_sql, id);
    if (!found) return found.error();
    if (!*found) return std::optional<StoredNames>();
    Statement& statement = **found;
    StoredNames names;
    TextOrNull* columns[] = {&names.image_path, &names.video_path, &names.compressed, &names.subdir};
    for (int column = 0; column < 4; ++column) {
        // A value that cannot be read leaves its name absent and the others are still returned,
        // where read_staging_row would fail.
        if (auto value = statement.column_text_or_null(column)) *columns[column] = std::move(*value);
    }
    return std::optional<StoredNames>(std::move(names));
}

// A failed query comes back as an error, not as "unused", so a caller must check for it before
// reading the answer.
Result<bool> names_used_by_others(Connection& connection, std::string_view id,
                                  const std::array<std::string, 3>& names) {
    auto found = first_row(connection, names_used_sql, id, names[0], names[1], names[2]);
    if (!found) return found.error();
    // COUNT(*) always gives a row; without one the names count as used.
    return !*found || (*found)->column_int64(0) != 0;
}

Result<std::int64_t> count_records(Connection& connection) { return connection.query_int64(count_records_sql); }

// `values` is one object refilled for each row, so `each` must copy whatever it wants to keep. An
// error returned by `each` ends the walk and becomes the result.
Status for_each_listed_record(Connection& connection, const std::function<Status(const ListedRecord&)>& each) {
    auto statement = connection.prepare(list_files_sql);
    if (!statement) return statement.error();
    ListedRecord values;
    for (;;) {
        auto step = statement->step();
        if (!step) return step.error();
        if (*step == Statement::Step::done) return {};
        // The array's size sets how many columns are read, so it must match the SELECT list. NULL
        // becomes an empty view, which `each` cannot tell from stored empty text.
        for (std::size_t column = 0; column < values.size(); ++column) {
            auto value = statement->column_view_or_null(static_cast<int>(column));
            if (!value) return value.error();
            values[column] = value->value_or(std::string_view());
        }
        if (auto taken = each(values); !taken) return taken;
    }
}

namespace {

// A name column as the figures read it: anything but text names no file.
std::optional<std::string_view> name_or_none(const Statement& statement, int column) {
    auto value = statement.column_view_or_null(column);
    if (!value || !*value || (*value)->empty()) return std::nullopt;
    return **value;
}

}  // namespace

// More lenient than for_each_listed_record: an unreadable column counts as missing and the walk
// goes on, ending early only when a step fails. The views borrow from the current row, so `each`
// must not keep them.
Status for_each_tallied_record(Connection& connection, const std::function<void(const TalliedRecord&)>& each) {
    auto statement = connection.prepare(tally_records_sql);
    if (!statement) return statement.error();
    for (;;) {
        auto step = statement->step();
        if (!step) return step.error();
        if (*step == Statement::Step::done) return {};
        TalliedRecord record;
        record.id = name_or_none(*statement, 0).value_or(std::string_view());
        record.kind = item_kind_of(name_or_none(*statement, 1).value_or(std::string_view()));
        record.image_path = name_or_none(*statement, 2);
        record.video_path = name_or_none(*statement, 3);
        record.compressed = name_or_none(*statement, 4);
        record.subdir = name_or_none(*statement, 5).value_or(std::string_view());
        // strftime gives NULL for a missing or malformed time, and SQLite reads NULL as the
        // integer 0. The check leaves the field at its default instead of dating the record to
        // 1970.
        if (!statement->column_is_null(6)) record.updated_at = statement->column_int64(6);
        each(record);
    }
}

// An absent result means either that no row matched or that the row found has a NULL subdir; the
// two cannot be told apart.
Result<std::optional<std::string>> month_folder_of(Connection& connection, std::string_view name) {
    auto found = first_row(connection, lookup_subdir_sql, name);
    if (!found) return found.error();
    if (!*found) return std::optional<std::string>();
    auto subdir = (*found)->column_text_or_null(0);
    if (!subdir) return subdir.error();
    return std::optional<std::string>(std::move(*subdir));
}

// Each factory pairs a Kind with its SQL, because write() chooses what to bind by the Kind: eight
// values here, six for a migration, one for a removal. Preparing here also reports bad SQL or a
// missing table before the first write.
Result<RecordWriter> RecordWriter::for_rebuild(Connection& connection) {
    auto statement = connection.prepare(rebuild_insert_sql);
    if (!statement) return statement.error();
    return RecordWriter(Kind::rebuild, std::move(*statement));
}

Result<RecordWriter> RecordWriter::for_migration(Connection& connection) {
    auto statement = connection.prepare(migration_insert_sql);
    if (!statement) return statement.error();
    return RecordWriter(Kind::migration, std::move(*statement));
}

// For this kind write() uses only the record's id, so the other fields may stay unset.
Result<RecordWriter> RecordWriter::for_removal(Connection& connection) {
    auto statement = connection.prepare(remove_record_sql);
    if (!statement) return statement.error();
    return RecordWriter(Kind::removal, std::move(*statement));
}

// Opens no transaction, so unless the caller holds one, SQLite commits each write on its own.
// After a failed write the next call resets the statement again before binding.
Status RecordWriter::write(const FileRecord& record) {
    if (auto reset = statement_.reset(); !reset) return reset;
    Status bound;
    switch (kind_) {
        case Kind::rebuild:
            bound = statement_.bind_all(record.id, record.origin_type, record.image_path, record.video_path,
                                        record.video_time, record.compressed, record.file_date, record.subdir);
            break;
        case Kind::migration:
            // The legacy catalogue holds text in every column, empty when missing.
            bound = statement_.bind_all(record.id, record.origin_type, record.image_path.value_or(""),
                                        record.video_path.value_or(""), record.video_time,
                                        record.compressed.value_or(""));
            break;
        case Kind::removal:
            bound = statement_.bind_all(record.id);
            break;
    }
    if (!bound) return bound;
    return statement_.run();
}

Result<RecordFilesScan> RecordFilesScan::prepare(Connection& connection) {
    auto statement = connection.prepare(scan_record_files_sql);
    if (!statement) return statement.error();
    return RecordFilesScan(std::move(*statement));
}

// Returns true with `record` filled, or false at the end with `record` untouched. After an error
// it may hold a mix of this row and the previous one, so its contents must not be used.
Result<bool> RecordFilesScan::next(RecordFiles& record) {
    auto step = statement_.step();
    if (!step) return step.error();
    if (*step == Statement::Step::done) return false;
    auto id = statement_.column_view_or_null(0);
    if (!id) return id.error();
    if (!*id) return Error{"Invalid column type Null at index: 0", SQLITE_MISMATCH};  // as column_text words it
    // assign copies the text into strings the caller owns, so they outlast the next step, and
    // reusing one RecordFiles lets the strings keep their capacity across rows.
    record.id.assign(**id);
    std::string* fields[] = {&record.image_path, &record.video_path, &record.compressed, &record.subdir};
    for (int column = 1; column <= 4; ++column) {
        auto value = statement_.column_view_or_null(column);
        if (!value) return value.error();
        // Column 0 is the id, so column 1 fills field 0 and column 4, the subdir, fills field 3.
        // NULL becomes an empty string.
        fields[column - 1]->assign(value->value_or(std::string_view()));
    }
    return true;
}

}  // namespace vantrel::catalogue

/*
 * Keeps the state of verification passes in two tables, where the `which` column tells the pass in
 * progress from the last finished one. A pass goes through begin_pass, then any number of
 * save_pass_progress and add_damaged_file calls, then finish_pass, which relabels its damage rows.
 * The readers check that the tables exist, but the writers do not, so ensure_verify_tables has to
 * come before the first write.
 */
#include "catalogue/verify_progress.h"

namespace vantrel::catalogue {

namespace {

constexpr std::string_view current_pass = "current";
constexpr std::string_view last_pass = "last";

// A negative column value becomes 0: cast directly, -1 would turn into 18446744073709551615.
std::uint64_t count_of(const Statement& row, int column) {
    const auto value = row.column_int64(column);
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Both tables have to be there: with only one of them the count is 1, and the caller is told there
// is no pass.
Result<bool> tables_exist(Connection& connection) {
    auto count = connection.query_int64(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('verify_passes', 'verify_damaged')");
    if (!count) return count.error();
    return *count == 2;
}

// Collects the damage rows of one pass in order of place. A failed step or column fails the whole
// read, so a caller never gets a partial list.
Result<std::vector<DamagedFile>> read_damaged(Connection& connection, std::string_view which) {
    auto statement =
        connection.prepare("SELECT place, item_id, expected, found FROM verify_damaged WHERE which = ?1 ORDER BY place");
    if (!statement) return statement.error();
    if (auto bound = statement->bind_all(which); !bound) return bound.error();
    std::vector<DamagedFile> files;
    for (;;) {
        auto step = statement->step();
        if (!step) return step.error();
        if (*step != Statement::Step::row) break;
        DamagedFile file;
        auto place = statement->column_text(0);
        auto item = statement->column_text_or_null(1);
        auto expected = statement->column_text(2);
        auto found = statement->column_text(3);
        if (!place) return place.error();
        if (!item) return item.error();
        if (!expected) return expected.error();
        if (!found) return found.error();
        files.push_back({std::move(*place), std::move(*item), std::move(*expected), std::move(*found)});
    }
    return files;
}

// Looks for the tables first, because SQLite refuses to prepare a SELECT on a missing table, and
// that would surface as an error instead of an absent pass. A missing row gives the same absent
// result.
Result<std::optional<VerifyPass>> read_pass(Connection& connection, std::string_view which) {
    auto exist = tables_exist(connection);
    if (!exist) return exist.error();
    if (!*exist) return std::optional<VerifyPass>();
    auto statement = connection.prepare(
        "SELECT started_at, finished_at, last_place, files_read, verified, baselined, unreadable, braked,"
        " paused_place, pauses FROM verify_passes WHERE which = ?1");
    if (!statement) return statement.error();
    if (auto bound = statement->bind_all(which); !bound) return bound.error();
    auto step = statement->step();
    if (!step) return step.error();
    if (*step != Statement::Step::row) return std::optional<VerifyPass>();
    VerifyPass pass;
    pass.started_at = statement->column_int64(0);
    if (!statement->column_is_null(1)) pass.finished_at = statement->column_int64(1);
    auto last = statement->column_text_or_null(2);
    if (!last) return last.error();
    // The column may be NULL, which reads as the empty place, the same as a pass that has not done
    // its first file.
    pass.last_place = last->value_or("");
    pass.files_read = count_of(*statement, 3);
    pass.verified = count_of(*statement, 4);
    pass.baselined = count_of(*statement, 5);
    pass.unreadable = count_of(*statement, 6);
    pass.braked = statement->column_int64(7) != 0;
    auto paused = statement->column_text_or_null(8);
    if (!paused) return paused.error();
    pass.paused_place = paused->value_or("");
    pass.pauses = count_of(*statement, 9);
    auto damaged = read_damaged(connection, which);
    if (!damaged) return damaged.error();
    pass.damaged = std::move(*damaged);
    return std::optional<VerifyPass>(std::move(pass));
}

// Removes the pass row and its damage rows with two separate statements, since the schema has no
// cascade between the tables. Callers run it inside a transaction, so that one is never removed
// without the other.
Status delete_pass(Connection& connection, std::string_view which) {
    for (const std::string_view sql :
         {"DELETE FROM verify_passes WHERE which = ?1", "DELETE FROM verify_damaged WHERE which = ?1"}) {
        auto statement = connection.prepare(sql);
        if (!statement) return statement.error();
        if (auto bound = statement->bind_all(which); !bound) return bound;
        if (auto ran = statement->run(); !ran) return ran;
    }
    return {};
}

// Writes the whole row under `which`. That column is the primary key, so INSERT OR REPLACE
// overwrites the earlier row and there is never a second one with the same label. The damage list
// in `pass` is not written.
Status write_pass(Connection& connection, std::string_view which, const VerifyPass& pass) {
    auto statement = connection.prepare(
        "INSERT OR REPLACE INTO verify_passes (which, started_at, finished_at, last_place, files_read, verified,"
        " baselined, unreadable, braked, paused_place, pauses) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!statement) return statement.error();
    // SQLite integers are signed 64-bit. A count above 9223372036854775807 would be stored
    // negative and come back as 0 through count_of.
    const auto as_int = [](std::uint64_t value) { return static_cast<std::int64_t>(value); };
    Status bound = statement->bind_all(which, pass.started_at);
    // bind_all has filled parameters 1 and 2; the rest are bound by number, in the order of the
    // column list. After a failure the later binds are skipped, so the first error is the one
    // returned.
    if (bound) bound = pass.finished_at ? statement->bind_int64(3, *pass.finished_at) : statement->bind_null(3);
    if (bound) bound = statement->bind_text(4, pass.last_place);
    if (bound) bound = statement->bind_int64(5, as_int(pass.files_read));
    if (bound) bound = statement->bind_int64(6, as_int(pass.verified));
    if (bound) bound = statement->bind_int64(7, as_int(pass.baselined));
    if (bound) bound = statement->bind_int64(8, as_int(pass.unreadable));
    if (bound) bound = statement->bind_int64(9, pass.braked ? 1 : 0);
    if (bound) bound = statement->bind_text(10, pass.paused_place);
    if (bound) bound = statement->bind_int64(11, as_int(pass.pauses));
    if (!bound) return bound;
    return statement->run();
}

}  // namespace

Status ensure_verify_tables(Connection& connection) {
    if (auto passes = connection.execute_batch(create_verify_passes_table_sql); !passes) return passes;
    return connection.execute_batch(create_verify_damaged_table_sql);
}

Result<std::optional<VerifyPass>> read_current_pass(Connection& connection) {
    return read_pass(connection, current_pass);
}

Result<std::optional<VerifyPass>> read_last_pass(Connection& connection) { return read_pass(connection, last_pass); }

// Clearing the old pass and writing the new row share one transaction: if any step fails, the
// function returns before the commit. The new row holds only the start time, with zero counts and
// an empty place.
Status begin_pass(Connection& connection, std::int64_t started_at) {
    auto transaction = Transaction::begin_immediate(connection);
    if (!transaction) return transaction.error();
    if (auto gone = delete_pass(connection, current_pass); !gone) return gone;
    VerifyPass pass;
    pass.started_at = started_at;
    if (auto written = write_pass(connection, current_pass, pass); !written) return written;
    return transaction->commit();
}

// Replaces the entire row, so `pass` has to carry the start time and all counters, not only those
// that changed; a field left at its default overwrites the stored value.
Status save_pass_progress(Connection& connection, const VerifyPass& pass) {
    return write_pass(connection, current_pass, pass);
}

// The key is (which, place), so reporting the same place again within a pass replaces the earlier
// row, as can happen when a file is read again after a restart.
Status add_damaged_file(Connection& connection, const DamagedFile& file) {
    auto statement = connection.prepare(
        "INSERT OR REPLACE INTO verify_damaged (which, place, item_id, expected, found) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!statement) return statement.error();
    if (auto bound = statement->bind_all(current_pass, file.place, file.item_id, file.expected, file.found); !bound) {
        return bound;
    }
    return statement->run();
}

// Makes the current pass the last one in a single transaction, so a reader sees either the old
// state or the new one. The damage comes from the rows add_damaged_file stored, not from
// `pass.damaged`.
Status finish_pass(Connection& connection, const VerifyPass& pass) {
    auto transaction = Transaction::begin_immediate(connection);
    if (!transaction) return transaction.error();
    // Has to come before the relabelling below: a place damaged in both passes would otherwise
    // give two rows with the same (which, place) key, and the UPDATE would fail.
    if (auto gone = delete_pass(connection, last_pass); !gone) return gone;
    if (auto written = write_pass(connection, last_pass, pass); !written) return written;
    auto moved = connection.prepare("UPDATE verify_damaged SET which = ?2 WHERE which = ?1");
    if (!moved) return moved.error();
    if (auto bound = moved->bind_all(current_pass, last_pass); !bound) return bound;
    if (auto ran = moved->run(); !ran) return ran;
    // The damage rows carry the other label by now, so this removes just the pass row.
    if (auto gone = delete_pass(connection, current_pass); !gone) return gone;
    return transaction->commit();
}

Status record_baseline_hash(Connection& connection, const FileHash& hash) {
    return record_file_hash(connection, hash, ExistingRow::keep);
}

// The hash is part of the WHERE clause, so comparison and update are one statement and no other
// write can come between them. When no row matches, nothing changes, and SQLite does not treat
// that as an error.
Status mark_hash_checked_if(Connection& connection, std::string_view place, std::string_view sha256,
                            HashCheck check, std::int64_t at) {
    auto statement = connection.prepare(
        "UPDATE file_hashes SET checked = ?2, checked_at = ?3 WHERE place = ?1 AND sha256 = ?4");
    if (!statement) return statement.error();
    if (auto bound = statement->bind_all(place, std::string(hash_check_name(check)), at, sha256); !bound) return bound;
    return statement->run();
}

}  // namespace vantrel::catalogue

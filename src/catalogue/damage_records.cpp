/*
 * Reads and writes the table of damaged files through prepared statements on the caller's
 * connection. Each function returns the first error it meets, so nothing runs with only part of
 * its values bound. Recording and marking both touch the resend time: a record written again
 * without one keeps the time marked earlier.
 */
#include "catalogue/damage_records.h"

namespace vantrel::catalogue {

// The conflict clause updates the row in place. If the first record had a copy and a later one for
// the same place has none, the bound NULL makes coalesce fall back to the stored copy. The item id
// has no such fallback and is overwritten.
Status record_damage(Connection& connection, const DamageRecord& record) {
    auto statement = connection.prepare(
        "INSERT INTO damaged_files (place, item_id, expected, found, found_at, copy, resend_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
        " ON CONFLICT(place) DO UPDATE SET item_id = excluded.item_id, expected = excluded.expected,"
        " found = excluded.found, found_at = excluded.found_at, copy = coalesce(excluded.copy, copy),"
        " resend_at = coalesce(excluded.resend_at, resend_at)");
    if (!statement) return statement.error();
    Status bound = statement->bind_all(record.place, record.item_id, record.expected, record.found, record.found_at,
                                       record.copy);
    if (bound) bound = record.resend_at ? statement->bind_int64(7, *record.resend_at) : statement->bind_null(7);
    if (!bound) return bound;
    return statement->run();
}

// Rows found in the same second are ordered by place, which keeps the order stable.
Result<std::vector<DamageRecord>> list_damage(Connection& connection) {
    auto statement = connection.prepare(
        "SELECT place, item_id, expected, found, found_at, copy, resend_at FROM damaged_files"
        " ORDER BY found_at DESC, place");
    if (!statement) return statement.error();
    std::vector<DamageRecord> records;
    for (;;) {
        auto step = statement->step();
        if (!step) return step.error();
        if (*step != Statement::Step::row) break;
        DamageRecord record;
        auto place = statement->column_text(0);
        auto id = statement->column_text_or_null(1);
        auto expected = statement->column_text(2);
        auto found = statement->column_text(3);
        auto copy = statement->column_text_or_null(5);
        // One unreadable value fails the whole list; no partial list is returned.
        if (!place || !id || !expected || !found || !copy) return Error{"damaged_files: a value that is not text"};
        record.place = std::move(*place);
        record.item_id = std::move(*id);
        record.expected = std::move(*expected);
        record.found = std::move(*found);
        record.found_at = statement->column_int64(4);
        record.copy = std::move(*copy);
        if (!statement->column_is_null(6)) record.resend_at = statement->column_int64(6);
        records.push_back(std::move(record));
    }
    return records;
}

// Matches by item, so several files of one item are marked together. An id without records updates
// no row, which SQLite does not count as an error.
Status mark_resend_chosen(Connection& connection, std::string_view id, std::int64_t at) {
    auto statement = connection.prepare("UPDATE damaged_files SET resend_at = ?2 WHERE item_id = ?1");
    if (!statement) return statement.error();
    if (auto bound = statement->bind_all(id, at); !bound) return bound;
    return statement->run();
}

}  // namespace vantrel::catalogue

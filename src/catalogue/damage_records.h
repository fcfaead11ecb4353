// The stored files found damaged, kept in the table `damaged_files`: which
// file, of which item, the hash it should have and the one its bytes gave,
// where the copy of those bytes was kept, and whether the person chose to
// have the phone send the item again. A record outlives the item's row, so
// the window can say what happened. Statements run on a connection the
// caller opened; any thread that owns its connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/sqlite.h"
#include "common/result.h"

namespace vantrel::catalogue {

inline constexpr std::string_view create_damaged_files_table_sql =
    "CREATE TABLE IF NOT EXISTS damaged_files (\n"
    "            place      TEXT PRIMARY KEY,\n"
    "            item_id    TEXT,\n"
    "            expected   TEXT NOT NULL,\n"
    "            found      TEXT NOT NULL,\n"
    "            found_at   INTEGER NOT NULL,\n"
    "            copy       TEXT,\n"
    "            resend_at  INTEGER\n"
    "        )";

struct DamageRecord {
    std::string place;
    std::optional<std::string> item_id;
    std::string expected;
    std::string found;
    std::int64_t found_at = 0;         // seconds since 1970, UTC
    std::optional<std::string> copy;   // the kept copy's place (".damaged/...")
    std::optional<std::int64_t> resend_at;  // when the person chose to have it sent again
};

// Writes the record of `record.place`; one there already keeps its copy and
// its choice unless this one has them.
Status record_damage(Connection& connection, const DamageRecord& record);
// Every record, newest first.
Result<std::vector<DamageRecord>> list_damage(Connection& connection);
// Marks the records of item `id` as sent again by the person's choice.
Status mark_resend_chosen(Connection& connection, std::string_view id, std::int64_t at);

}  // namespace vantrel::catalogue

// Where the reading back of stored files stands, kept in the catalogue so
// that a pass survives a restart: the table `verify_passes` holds at most two
// rows, the pass in progress ('current') and the last finished one ('last');
// `verify_damaged` holds the files each of them found damaged. A finished
// pass becomes the last one in one transaction. The tables are made by the
// verifier when it first writes (ensure_verify_tables), so a catalogue that
// was never verified has none, and the readers take that as "no pass yet".
// Statements run on a connection the caller opened; any thread that owns its
// connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/file_hashes.h"
#include "catalogue/sqlite.h"
#include "common/result.h"

namespace vantrel::catalogue {

inline constexpr std::string_view create_verify_passes_table_sql =
    "CREATE TABLE IF NOT EXISTS verify_passes (\n"
    "            which        TEXT PRIMARY KEY,\n"
    "            started_at   INTEGER NOT NULL,\n"
    "            finished_at  INTEGER,\n"
    "            last_place   TEXT,\n"
    "            files_read   INTEGER NOT NULL DEFAULT 0,\n"
    "            verified     INTEGER NOT NULL DEFAULT 0,\n"
    "            baselined    INTEGER NOT NULL DEFAULT 0,\n"
    "            unreadable   INTEGER NOT NULL DEFAULT 0,\n"
    "            braked       INTEGER NOT NULL DEFAULT 0,\n"
    "            paused_place TEXT,\n"
    "            pauses       INTEGER NOT NULL DEFAULT 0\n"
    "        )";

inline constexpr std::string_view create_verify_damaged_table_sql =
    "CREATE TABLE IF NOT EXISTS verify_damaged (\n"
    "            which    TEXT NOT NULL,\n"
    "            place    TEXT NOT NULL,\n"
    "            item_id  TEXT,\n"
    "            expected TEXT NOT NULL,\n"
    "            found    TEXT NOT NULL,\n"
    "            PRIMARY KEY (which, place)\n"
    "        )";

// A stored file whose bytes no longer give the hash recorded for it.
struct DamagedFile {
    std::string place;
    std::optional<std::string> item_id;
    std::string expected;  // the recorded SHA-256
    std::string found;     // what two reads of the disk gave
    bool operator==(const DamagedFile&) const = default;
};

// One pass, in progress or finished.
struct VerifyPass {
    std::int64_t started_at = 0;              // seconds since 1970, UTC
    std::optional<std::int64_t> finished_at;  // absent while in progress
    std::string last_place;                   // the last file done; empty before the first
    std::uint64_t files_read = 0;             // files read whole, whatever they held
    std::uint64_t verified = 0;               // equal to a hash recorded at upload (or verified before)
    std::uint64_t baselined = 0;              // compared only with a hash of their own first read
    std::uint64_t unreadable = 0;             // given up after repeated pauses on them
    bool braked = false;
    // The file the pass paused at, and how many times in a row it did.
    std::string paused_place;
    std::uint64_t pauses = 0;
    std::vector<DamagedFile> damaged;
};

Status ensure_verify_tables(Connection& connection);

// The pass in progress and the last finished one; absent when there is none
// (and when the tables were never made).
Result<std::optional<VerifyPass>> read_current_pass(Connection& connection);
Result<std::optional<VerifyPass>> read_last_pass(Connection& connection);

// Starts a new current pass, forgetting any unfinished one and its damage.
Status begin_pass(Connection& connection, std::int64_t started_at);
// Writes the counters and place of the current pass (not its damage list).
Status save_pass_progress(Connection& connection, const VerifyPass& pass);
Status add_damaged_file(Connection& connection, const DamagedFile& file);
// The current pass, with `finished_at` set, becomes the last one.
Status finish_pass(Connection& connection, const VerifyPass& pass);

// ---- the verifier's writes to `file_hashes` ----

// The row of a file first read by the verifier, unless a row is there by now
// (a commit that replaced the file meanwhile wrote its own).
Status record_baseline_hash(Connection& connection, const FileHash& hash);
// Marks the row checked only while it still holds `sha256`: a row a commit
// rewrote meanwhile was not what was read.
Status mark_hash_checked_if(Connection& connection, std::string_view place, std::string_view sha256,
                            HashCheck check, std::int64_t at);

}  // namespace vantrel::catalogue

// The SHA-256 of every file the backup folder holds, so that stored bytes can
// be read back and checked: the table `file_hashes`, one row per file, named
// by its place below the backup folder ("origin/2024-03/IMG_1.HEIC",
// "staging/<item>/img_IMG_1.HEIC", ".replaced/origin/..."). A row follows its
// file: whoever moves, replaces or removes a stored file moves or forgets
// its row in the same step. A file without a row is simply not yet hashed.
//
// Beside it, the note each upload leaves on its file as the extended
// attribute "user.vantrel.item" where the file system keeps one: the item's
// values and the file's hash, so that a lost catalogue can be rebuilt with
// them. Statements run on a connection the caller opened; any thread that
// owns its connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/sqlite.h"
#include "common/result.h"

namespace vantrel::catalogue {

inline constexpr std::string_view create_file_hashes_table_sql =
    "CREATE TABLE IF NOT EXISTS file_hashes (\n"
    "            place      TEXT PRIMARY KEY,\n"
    "            sha256     TEXT NOT NULL,\n"
    "            size       INTEGER NOT NULL,\n"
    "            item_id    TEXT,\n"
    "            checked    TEXT NOT NULL DEFAULT 'recorded',\n"
    "            checked_at INTEGER\n"
    "        )";

// How far a hash is trusted.
enum class HashCheck {
    recorded,  // computed from the upload's bytes; never read back from the disk
    baseline,  // computed at the first read of a file stored before hashes were kept
    verified,  // read back from the disk and found equal
};
std::string_view hash_check_name(HashCheck check);
std::optional<HashCheck> hash_check_named(std::string_view name);

struct FileHash {
    std::string place;
    std::string sha256;  // lower-case hex
    std::uint64_t size = 0;
    std::optional<std::string> item_id;
    HashCheck check = HashCheck::recorded;
    std::optional<std::int64_t> checked_at;  // seconds since 1970, UTC
};

// "<kind dir>/<subdir>/<name>", without the subdir when it is empty.
std::string place_of(std::string_view kind_dir, std::string_view subdir, std::string_view name);

// What writing a row does to one already at its place.
enum class ExistingRow { replace, keep };
// Writes the row of `hash.place`, replacing one there unless told to keep it.
Status record_file_hash(Connection& connection, const FileHash& hash, ExistingRow existing = ExistingRow::replace);
Result<std::optional<FileHash>> read_file_hash(Connection& connection, std::string_view place);
// The row of `from` becomes the row of `to`, replacing one there; nothing
// happens when `from` has none (then a row at `to` is forgotten, since its
// file is no longer there).
Status move_file_hash(Connection& connection, std::string_view from, std::string_view to);
// The row of `from` copied to `to` (a kept copy of the file); nothing
// happens when `from` has none.
Status copy_file_hash(Connection& connection, std::string_view from, std::string_view to);
Status forget_file_hash(Connection& connection, std::string_view place);
// Rows whose place begins with `prefix` ("staging/").
Status forget_file_hashes_under(Connection& connection, std::string_view prefix);
Status mark_hash_checked(Connection& connection, std::string_view place, HashCheck check, std::int64_t at);
// Every row, by place.
Result<std::vector<FileHash>> list_file_hashes(Connection& connection);

// ---- the note on the file ----

inline constexpr std::string_view item_note_attribute = "user.vantrel.item";

struct ItemNote {
    std::string sha256;
    std::uint64_t size = 0;
    std::string id;
    std::string part;  // "img", "vid", "cmp"
    std::string origin_type;
    std::string video_time;
    std::optional<std::string> file_date;
};

std::string encode_item_note(const ItemNote& note);
// Absent for text that is not a whole note.
std::optional<ItemNote> decode_item_note(std::string_view text);

}  // namespace vantrel::catalogue

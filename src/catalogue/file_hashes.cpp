/*
 * Keeps the table of file hashes and converts the note stored on a file to and from JSON. Rows are
 * found by their place text, so whoever writes, moves or looks up a row must build that text
 * identically, which place_of does. Both read functions share one column list and one row decoder.
 * Moving a row uses the forget step to clear the target first. The note functions touch no
 * database; the decoder accepts what the encoder writes and refuses text lacking the essential
 * values.
 */
#include "catalogue/file_hashes.h"

#include <nlohmann/json.hpp>

#include "common/sha256.h"

namespace vantrel::catalogue {

namespace {

// Reads columns by position, so the indexes must match the order in select_columns.
Result<FileHash> hash_from_row(const Statement& row) {
    FileHash hash;
    auto place = row.column_text(0);
    if (!place) return place.error();
    hash.place = std::move(*place);
    auto sha = row.column_text(1);
    if (!sha) return sha.error();
    hash.sha256 = std::move(*sha);
    const auto size = row.column_int64(2);
    // SQLite integers are signed; a negative size would turn into a huge unsigned number, so it
    // becomes 0.
    hash.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    auto id = row.column_text_or_null(3);
    if (!id) return id.error();
    hash.item_id = std::move(*id);
    auto check = row.column_text(4);
    if (!check) return check.error();
    // An unknown name falls back to the state that claims no read from disk.
    hash.check = hash_check_named(*check).value_or(HashCheck::recorded);
    if (!row.column_is_null(5)) hash.checked_at = row.column_int64(5);
    return hash;
}

constexpr std::string_view select_columns = "SELECT place, sha256, size, item_id, checked, checked_at FROM file_hashes";

}  // namespace

// These names are stored in the table. Renaming one would make existing rows with the old name
// decode as recorded.
std::string_view hash_check_name(HashCheck check) {
    switch (check) {
        case HashCheck::recorded: return "recorded";
        case HashCheck::baseline: return "baseline";
        case HashCheck::verified: return "verified";
    }
    return "recorded";
}

// Searches through hash_check_name, so the two directions cannot disagree. A new enumerator must
// be added to this list as well, or its name is not recognised.
std::optional<HashCheck> hash_check_named(std::string_view name) {
    for (const auto check : {HashCheck::recorded, HashCheck::baseline, HashCheck::verified}) {
        if (hash_check_name(check) == name) return check;
    }
    return std::nullopt;
}

// For example, "origin", "2024-03" and "IMG_1.HEIC" give "origin/2024-03/IMG_1.HEIC"; with an
// empty subdir the result is "origin/IMG_1.HEIC", without a doubled slash.
std::string place_of(std::string_view kind_dir, std::string_view subdir, std::string_view name) {
    std::string place(kind_dir);
    if (!subdir.empty()) {
        place += '/';
        place += subdir;
    }
    place += '/';
    place += name;
    return place;
}

// Replacing swaps the whole row: an absent item id or check time in the new hash does not preserve
// the old one. With keep, a row already at the place stays untouched.
Status record_file_hash(Connection& connection, const FileHash& hash, ExistingRow existing) {
    auto statement = connection.prepare(
        std::string(existing == ExistingRow::replace ? "INSERT OR REPLACE" : "INSERT OR IGNORE") +
        " INTO file_hashes (place, sha256, size, item_id, checked, checked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!statement) return statement.error();
    Status bound = statement->bind_all(hash.place, hash.sha256, static_cast<std::int64_t>(hash.size), hash.item_id,
                                       std::string(hash_check_name(hash.check)));
    if (bound) bound = hash.checked_at ? statement->bind_int64(6, *hash.checked_at) : statement->bind_null(6);
    if (!bound) return bound;
    return statement->run();
}

// An error means the lookup failed; an empty optional means the place has no row. The place is the
// primary key, so one step is enough.
Result<std::optional<FileHash>> read_file_hash(Connection& connection, std::string_view place) {
    auto statement = connection.prepare(std::string(select_columns) + " WHERE place = ?1");
    if (!statement) return statement.error();
    if (auto bound = statement->bind_all(place); !bound) return bound.error();
    auto step = statement->step();
    if (!step) return step.error();
    if (*step != Statement::Step::row) return std::optional<FileHash>();
    auto hash = hash_from_row(*statement);
    if (!hash) return hash.error();
    return std::optional<FileHash>(std::move(*hash));
}

Status move_file_hash(Connection& connection, std::string_view from, std::string_view to) {
    // Without this return, the delete below would remove the very row that is to be moved.
    if (from == to) return {};
    // The target is cleared first because the place is the primary key and the update would
    // otherwise collide with a row there. These are two statements without a transaction of their
    // own, so a caller needing both or neither must hold one.
    if (auto gone = forget_file_hash(connection, to); !gone) return gone;
    auto statement = connection.prepare("UPDATE file_hashes SET place = ?2 WHERE place = ?1");
    if (!statement) return statement.error();
    if (auto bound = statement->bind_all(from, to); !bound) return bound;
    return statement->run();
}

// Unlike a move, a missing source leaves a row at the target as it was, because the SELECT yields
// nothing to insert. The check state and time are copied along with the hash.
Status copy_file_hash(Connection& connection, std::string_view from, std::string_view to) {
    if (from == to) return {};
    auto statement = connection.prepare(
        "INSERT OR REPLACE INTO file_hashes (place, sha256, size, item_id, checked, checked_at)"
        " SELECT ?2, sha256, size, item_id, checked, checked_at FROM file_hashes WHERE place = ?1");
    if (!statement) return statement.error();
    if (auto bound = statement->bind_all(from, to); !bound) return bound;
    return statement->run();
}

Status forget_file_hash(Connection& connection, std::string_view place) {
    auto statement = connection.prepare("DELETE FROM file_hashes WHERE place = ?1");
    if (!statement) return statement.error();
    if (auto bound = statement->bind_all(place); !bound) return bound;
    return statement->run();
}

Status forget_file_hashes_under(Connection& connection, std::string_view prefix) {
    // substr rather than LIKE: a place may hold "%" or "_".
    auto statement = connection.prepare("DELETE FROM file_hashes WHERE substr(place, 1, ?2) = ?1");
    if (!statement) return statement.error();
    if (auto bound = statement->bind_all(prefix, static_cast<std::int64_t>(prefix.size())); !bound) return bound;
    return statement->run();
}

// Only updates: a place without a row gets none, and the stored hash and size do not change.
Status mark_hash_checked(Connection& connection, std::string_view place, HashCheck check, std::int64_t at) {
    auto statement = connection.prepare("UPDATE file_hashes SET checked = ?2, checked_at = ?3 WHERE place = ?1");
    if (!statement) return statement.error();
    if (auto bound = statement->bind_all(place, std::string(hash_check_name(check)), at); !bound) return bound;
    return statement->run();
}

// A single row that cannot be decoded fails the whole list.
Result<std::vector<FileHash>> list_file_hashes(Connection& connection) {
    auto statement = connection.prepare(std::string(select_columns) + " ORDER BY place");
    if (!statement) return statement.error();
    std::vector<FileHash> hashes;
    for (;;) {
        auto step = statement->step();
        if (!step) return step.error();
        if (*step != Statement::Step::row) break;
        auto hash = hash_from_row(*statement);
        if (!hash) return hash.error();
        hashes.push_back(std::move(*hash));
    }
    return hashes;
}

std::string encode_item_note(const ItemNote& note) {
    nlohmann::json json = {{"sha256", note.sha256}, {"size", note.size},         {"id", note.id},
                           {"part", note.part},     {"originType", note.origin_type}, {"videoTime", note.video_time}};
    // Left out when absent, so that decoding gives an absent date again and not an empty one.
    if (note.file_date) json["fileDate"] = *note.file_date;
    // Names may hold bytes that are not valid UTF-8. The replace handler substitutes those, where
    // the default handler would throw.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ItemNote> decode_item_note(std::string_view text) {
    // Parsing with exceptions off turns malformed text into a discarded value, which the object
    // check then refuses.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
        const auto found = json.find(key);
        if (found == json.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    ItemNote note;
    const auto sha = text_of("sha256");
    const auto id = text_of("id");
    const auto size = json.find("size");
    // The hash, id and size are required. A size of -5 or 12.5 is refused, since neither parses as
    // an unsigned integer.
    if (!sha || !is_sha256_hex(*sha) || !id || id->empty() || size == json.end() || !size->is_number_unsigned()) {
        return std::nullopt;
    }
    note.sha256 = *sha;
    note.id = *id;
    note.size = size->get<std::uint64_t>();
    // The remaining values are optional: a missing or non-text one takes its fallback, and the
    // note still decodes.
    note.part = text_of("part").value_or("");
    note.origin_type = text_of("originType").value_or("-1");
    note.video_time = text_of("videoTime").value_or("-1");
    note.file_date = text_of("fileDate");
    return note;
}

}  // namespace vantrel::catalogue

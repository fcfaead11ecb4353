// What earlier records say about a stored file's item, for a rebuild that
// gives each item its phone's Id again: the rows still readable in a
// catalogue file (the damaged one set aside, or a snapshot), and the note an
// upload left on the file ("user.vantrel.item"). A record speaks for a file
// only when the size and SHA-256 it holds are the file's: nothing is ever
// guessed from a name. Reading a damaged catalogue passes over what SQLite
// cannot read and keeps the rest. Never fails: what cannot be read gives
// nothing. One thread per object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "catalogue/file_hashes.h"
#include "catalogue/records.h"

namespace vantrel::catalogue {

// The values a record gives an item.
struct RecordedItem {
    std::string id;
    std::optional<std::string> origin_type;
    std::optional<std::string> video_time;
    std::optional<std::string> file_date;
    std::optional<std::string> preview;  // the name the item's row gave its preview
};

// A stored file's size and SHA-256 (lower-case hex).
struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;
};

// The `files` and `file_hashes` rows that could be read from one catalogue.
class RecordedCatalogue {
public:
    // Reads both tables row by row, opened read-only; rows on pages SQLite
    // cannot read are passed over, and a file that does not open gives none.
    static RecordedCatalogue read(const std::filesystem::path& file);

    std::size_t record_count() const { return records_.size(); }
    std::size_t hash_count() const { return hashes_.size(); }
    // Whether the row of `place` records a file of `size` bytes: whether the
    // file is worth hashing for this catalogue.
    bool records_place(std::string_view place) const;
    bool records_size(std::string_view place, std::uint64_t size) const;
    // Whether the row of `place` records exactly `digest`.
    bool records_digest(std::string_view place, const FileDigest& digest) const;
    // The item whose file the row of `place` records with exactly `digest`;
    // its values from the item's row when that could be read, the Id alone
    // otherwise. Absent without such a row or without an item Id.
    std::optional<RecordedItem> item_of(std::string_view place, const FileDigest& digest) const;

private:
    boost::unordered_flat_map<std::string, FileHash> hashes_;     // by place
    boost::unordered_flat_map<std::string, FileRecord> records_;  // by id
};

// The note on the open file `fd`; absent when it has none, or none that
// decodes, or its file system keeps none.
std::optional<ItemNote> read_item_note(int fd);
// The item a note gives, when it records exactly `digest`.
std::optional<RecordedItem> item_of_note(const ItemNote& note, const FileDigest& digest);

// The digest of the open file `fd`, read from its start.
Result<FileDigest> digest_of(int fd);

}  // namespace vantrel::catalogue

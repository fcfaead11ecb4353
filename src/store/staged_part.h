// What waits in the staging area: the kinds of an item's parts, the names
// they wait under, the folder of each item's waiting parts, and one arrived
// part on its way in. Pure; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::store {

enum class PartKind { Image, Video, Compressed };

// "img", "vid", "cmp"
std::string_view tag_of(PartKind kind);

// The tag, "_" and the clean name: the name of a waiting part.
std::string staged_name(PartKind kind, std::string_view clean_name);

// The folder inside the staging directory that holds the waiting parts of
// one item, named from its id so that no two items share it.
std::filesystem::path item_staging_dir(const std::filesystem::path& staging_dir, std::string_view id);

// The SHA-256 of a part's bytes, taken while they were written.
struct PartHash {
    std::string sha256;  // lower-case hex
    std::uint64_t size = 0;
};

// One arrived part. Its bytes are in `file`, an upload temporary file whose
// data is synced; staging moves it to item_staging_dir(...) / staged_name(...).
struct ArrivedPart {
    std::filesystem::path file;
    std::string id;
    PartKind kind = PartKind::Image;
    std::string origin_type;  // as received, or "-1"
    std::string clean_name;
    std::string video_time;  // as received, or "-1"
    std::optional<std::string> file_date;
    std::optional<PartHash> hash;  // none only for parts made without an upload (tests)
};

// The place of a waiting part below the backup folder, as the hashes'
// table names it: "staging/<item folder>/<staged name>".
std::string staged_place(std::string_view id, PartKind kind, std::string_view clean_name);

enum class Staged {
    waiting,    // the part is recorded; its item waits for more parts
    committed,  // the part completed its item, which is committed and durable
};

// The prefix of upload temporary files in the backup folder.
inline constexpr std::string_view upload_temp_prefix = ".upload_tmp_";

}  // namespace vantrel::store

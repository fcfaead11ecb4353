// The library's figures for the person at the computer: items by kind, the
// bytes stored, the latest backup and the newest items with their previews.
// They are counted once from the catalogue and the stored files when a
// folder is served (count_library, in the background), then kept current by
// each commit (LibraryTally::record), so that reading them costs no
// catalogue read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "catalogue/records.h"
#include "common/app_info.h"
#include "common/result.h"

namespace vantrel::catalogue {

// "photo", "video", "live_photo", "other"
std::string_view kind_name(ItemKind kind);

// An item as the figures keep it.
struct LibraryItem {
    std::string id;
    ItemKind kind = ItemKind::other;
    // The preview's path inside "compressed" ("2023-11/IMG_0001.JPG", or a
    // bare name for an item without month folder); absent without preview.
    std::optional<std::string> preview;
    std::uint64_t bytes = 0;         // the sizes of its stored files
    std::int64_t backed_up_at = 0;  // seconds since 1970 UTC
};

// The figures at one moment.
struct LibraryFigures {
    std::uint64_t revision = 0;  // changes whenever a figure does
    std::uint64_t items = 0;
    std::uint64_t photos = 0;
    std::uint64_t videos = 0;
    std::uint64_t live_photos = 0;
    std::uint64_t other_items = 0;
    std::uint64_t total_bytes = 0;
    std::optional<std::int64_t> newest_at;  // absent for an empty library
    std::vector<LibraryItem> newest;         // newest first
};

// What counting a folder found: the figures and, per item, what it adds to
// them (so that a commit that replaces an item takes the old one out).
struct LibraryCount {
    std::filesystem::path folder;
    LibraryFigures figures;
    struct Share {
        ItemKind kind = ItemKind::other;
        std::uint64_t bytes = 0;
    };
    boost::unordered_flat_map<std::string, Share> shares;
};

// How many of the newest items the figures keep: as many as the window shows.
inline constexpr std::size_t newest_items_kept = newest_items_shown;

// Reads every record of the folder's catalogue once and the size of each
// stored file it names (a missing file counts 0, and so does a symbolic link
// or a file in a month folder that is one, each logged and counted). Fails when the catalogue
// cannot be read. Blocks; any thread.
Result<LibraryCount> count_library(const std::filesystem::path& folder);

// A record just written in `folder`, with the sizes of its files read from
// the disk. Blocks on the file system; any thread.
LibraryItem stored_item(const std::filesystem::path& folder, const FileRecord& record, std::int64_t backed_up_at);

// The figures of the folder being served. Any thread; one lock guards all.
class LibraryTally {
public:
    // A count of `folder` begins: the figures held go, and the commits into
    // `folder` wait for the count, to be applied to what it found. (A commit
    // that the count already read is applied again, which changes nothing.)
    void begin_count(const std::filesystem::path& folder);
    // Takes over the figures of a finished count, with the commits made since
    // its begin_count applied. Ignored when a count of another folder began
    // since: the served folder changed meanwhile.
    void adopt(LibraryCount count);
    // The count of `folder` failed: the folder has no figures.
    void abandon_count(const std::filesystem::path& folder);
    // Adds an item just committed in `folder`, replacing its earlier figures.
    // Ignored when another folder's figures are held: a commit that began
    // before a folder switch belongs to the old folder.
    void record(const std::filesystem::path& folder, LibraryItem item);
    // Absent until a folder was counted, and while it is being counted.
    std::optional<LibraryFigures> figures() const;

private:
    mutable std::mutex mutex_;  // guards the fields below
    std::optional<LibraryCount> count_;
    std::optional<std::filesystem::path> counting_;   // the folder whose count is under way
    std::vector<LibraryItem> committed_while_counting_;
    std::uint64_t revision_ = 0;  // never goes back, across folders too
};

}  // namespace vantrel::catalogue

#include "catalogue/library_figures.h"

#include <sys/stat.h>

#include <algorithm>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/month_folder_files.h"
#include "catalogue/records.h"

namespace vantrel::catalogue {

namespace {

namespace fs = std::filesystem;

std::uint64_t size_of(const std::optional<struct stat>& info) {
    if (!info || !S_ISREG(info->st_mode)) return 0;
    return static_cast<std::uint64_t>(info->st_size);
}

// Where an item's files are looked up: its month folders in both kind
// directories.
struct KindDirectories {
    LinkTally links{logging::Target::lib};
    MonthFolderFiles origin;
    MonthFolderFiles compressed;
    explicit KindDirectories(const fs::path& folder)
        : origin(origin_dir(folder), &links), compressed(compressed_dir(folder), &links) {}
};

// The names of one item's files and where they lie.
struct ItemFiles {
    std::optional<std::string_view> image;
    std::optional<std::string_view> video;
    std::optional<std::string_view> compressed;
    std::string_view subdir;
};

// What an item's preview path costs is paid only for an item that may be
// shown: the count makes a million items and keeps a handful.
enum class WithPreview { yes, no };

LibraryItem item_from(KindDirectories& directories, std::string_view id, ItemKind kind, const ItemFiles& files,
                      std::int64_t backed_up_at, WithPreview with_preview = WithPreview::yes) {
    LibraryItem item;
    item.id = id;
    item.kind = kind;
    if (files.image) item.bytes += size_of(directories.origin.stat(files.subdir, *files.image));
    if (files.video) item.bytes += size_of(directories.origin.stat(files.subdir, *files.video));
    if (files.compressed) {
        item.bytes += size_of(directories.compressed.stat(files.subdir, *files.compressed));
        if (with_preview == WithPreview::yes) item.preview = files.subdir.empty() ? std::string(*files.compressed)
                                            : std::string(files.subdir) + "/" + std::string(*files.compressed);
    }
    item.backed_up_at = backed_up_at;
    return item;
}

std::optional<std::string_view> view_of(const TextOrNull& text) {
    if (!text || text->empty()) return std::nullopt;
    return *text;
}

std::uint64_t& kind_count(LibraryFigures& figures, ItemKind kind) {
    switch (kind) {
        case ItemKind::photo: return figures.photos;
        case ItemKind::video: return figures.videos;
        case ItemKind::live_photo: return figures.live_photos;
        case ItemKind::other: break;
    }
    return figures.other_items;
}

// Whether an item backed up at `backed_up_at` would be put among the newest.
bool is_among_newest(const std::vector<LibraryItem>& newest, std::int64_t backed_up_at) {
    return newest.size() < newest_items_kept || (!newest.empty() && newest.back().backed_up_at <= backed_up_at);
}

// Puts `item` among the newest when it is one of them. Of two items of one
// second the later arrival is the newer.
void place_among_newest(std::vector<LibraryItem>& newest, const LibraryItem& item) {
    const auto position = std::find_if(newest.begin(), newest.end(), [&](const LibraryItem& kept) {
        return kept.backed_up_at <= item.backed_up_at;
    });
    if (position == newest.end() && newest.size() >= newest_items_kept) return;
    newest.insert(position, item);
    if (newest.size() > newest_items_kept) newest.pop_back();
}

void add_item(LibraryCount& count, const LibraryItem& item) {
    auto& figures = count.figures;
    const auto [share, fresh] = count.shares.try_emplace(item.id);
    if (fresh) {
        ++figures.items;
    } else {
        --kind_count(figures, share->second.kind);
        figures.total_bytes -= share->second.bytes;
        std::erase_if(figures.newest, [&](const LibraryItem& kept) { return kept.id == item.id; });
    }
    share->second = {item.kind, item.bytes};
    ++kind_count(figures, item.kind);
    figures.total_bytes += item.bytes;
    figures.newest_at = std::max(figures.newest_at.value_or(item.backed_up_at), item.backed_up_at);
    place_among_newest(figures.newest, item);
}

}  // namespace

std::string_view kind_name(ItemKind kind) {
    switch (kind) {
        case ItemKind::photo: return "photo";
        case ItemKind::video: return "video";
        case ItemKind::live_photo: return "live_photo";
        case ItemKind::other: break;
    }
    return "other";
}

LibraryItem stored_item(const fs::path& folder, const FileRecord& record, std::int64_t backed_up_at) {
    const ItemFiles files{view_of(record.image_path), view_of(record.video_path), view_of(record.compressed),
                          record.subdir};
    KindDirectories directories(folder);
    return item_from(directories, record.id, item_kind_of(record.origin_type), files, backed_up_at);
}

Result<LibraryCount> count_library(const fs::path& folder) {
    // A reader: a folder whose disk went away meanwhile gets no new catalogue.
    auto connection = open_for_reading(catalogue_path(folder));
    if (!connection) return connection.error();
    LibraryCount count;
    count.folder = folder;
    // Month folders opened once for the whole count: a lookup per file
    // relative to its folder instead of a walk of its whole path.
    KindDirectories directories(folder);
    auto read = for_each_tallied_record(*connection, [&](const TalliedRecord& record) {
        const ItemFiles files{record.image_path, record.video_path, record.compressed, record.subdir};
        const auto backed_up_at = record.updated_at.value_or(0);
        // Ids are unique in the catalogue: no item read here replaces one among the newest.
        const auto with_preview =
            is_among_newest(count.figures.newest, backed_up_at) ? WithPreview::yes : WithPreview::no;
        add_item(count, item_from(directories, record.id, record.kind, files, backed_up_at, with_preview));
    });
    if (!read) return read.error();
    directories.links.log_count("图库统计");
    return count;
}

void LibraryTally::begin_count(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    count_.reset();
    counting_ = folder;
    committed_while_counting_.clear();
    ++revision_;
}

void LibraryTally::adopt(LibraryCount count) {
    std::lock_guard lock(mutex_);
    if (counting_ && *counting_ != count.folder) return;
    for (const auto& item : committed_while_counting_) add_item(count, item);
    committed_while_counting_.clear();
    counting_.reset();
    count_ = std::move(count);
    count_->figures.revision = ++revision_;
}

void LibraryTally::abandon_count(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    if (counting_ != folder) return;
    counting_.reset();
    committed_while_counting_.clear();
    ++revision_;
}

void LibraryTally::record(const fs::path& folder, LibraryItem item) {
    std::lock_guard lock(mutex_);
    if (counting_ == folder) {
        committed_while_counting_.push_back(std::move(item));
        return;
    }
    if (!count_ || count_->folder != folder) return;
    add_item(*count_, item);
    count_->figures.revision = ++revision_;
}

std::optional<LibraryFigures> LibraryTally::figures() const {
    std::lock_guard lock(mutex_);
    if (!count_) return std::nullopt;
    return count_->figures;
}

}  // namespace vantrel::catalogue

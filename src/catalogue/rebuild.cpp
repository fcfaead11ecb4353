#include "catalogue/rebuild.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "catalogue/batched_writes.h"
#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/month_folder_files.h"
#include "catalogue/records.h"
#include "common/errno_error.h"
#include "common/file_io.h"
#include "common/unicode.h"
#include "logging/log.h"

namespace vantrel::catalogue {

namespace fs = std::filesystem;
using logging::Target;

namespace {

// A preview is a picture; the upload takes one in any picture format.
constexpr const auto& preview_extensions = picture_extensions;

template <std::size_t N>
bool is_one_of(const std::optional<std::string>& extension, const std::array<std::string_view, N>& list) {
    if (!extension) return false;
    for (auto candidate : list) {
        if (*extension == candidate) return true;
    }
    return false;
}

// A file name split at its last "."; absent without one. The stem views the
// name; the extension is lower-cased, and absent when its lower case is not
// ASCII, so that it can match none of the lists.
struct NameParts {
    std::string_view stem;
    std::optional<std::string> extension;
};

std::optional<NameParts> split_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return NameParts{name.substr(0, dot), lowercase_to_ascii(name.substr(dot + 1))};
}

struct StemEntry {
    std::uint32_t month = 0;    // in OriginScan::months; the last file seen for a stem decides
    std::string_view picture;   // the first picture seen; empty: none
    std::string_view video;     // the first video seen; empty: none
    std::string_view preview;   // the best preview so far (see add_preview); empty: none
    int preview_rank = 0;
};

// The stems found under "origin". Names view the listings or the scan's own
// store, which outlive the scan; names that are not well-formed UTF-8 are
// recorded with the ill-formed sequences replaced, as the records hold text.
struct OriginScan {
    // Open addressing: a million stems in one table instead of a million nodes.
    using Stems = boost::unordered_flat_map<std::string_view, StemEntry>;
    Stems stems;
    std::vector<std::string> months;  // the origin listing's month folders, as text
    NameStore converted_names;
    std::size_t files = 0;
    // Stems that have at least one preview, with or without stored files.
    std::size_t preview_stems = 0;

    std::string_view text_of(std::string_view name) {
        return is_valid_utf8(name) ? name : converted_names.add(to_valid_utf8(name));
    }
};

void scan_origin(const StoredFileListing& origin, OriginScan& scan) {
    scan.stems.reserve(origin.stored_file_count());
    origin.for_each_file([&](std::uint32_t month, std::string_view raw_name) {
        while (scan.months.size() <= month) {
            scan.months.push_back(to_valid_utf8(origin.month_name(static_cast<std::uint32_t>(scan.months.size()))));
        }
        if (is_skip_file(raw_name)) return;
        const auto name = scan.text_of(raw_name);
        auto parts = split_name(name);
        if (!parts || parts->stem.empty()) return;
        ++scan.files;
        auto& entry = scan.stems[parts->stem];
        entry.month = month;
        if (is_one_of(parts->extension, picture_extensions)) {
            if (entry.picture.empty()) entry.picture = name;
        } else if (is_one_of(parts->extension, video_extensions)) {
            if (entry.video.empty()) entry.video = name;
        }
    });
}

// The preview recorded for an item: the file in the item's own month folder,
// "<stem>.JPG" first when there are several; a file of another month when it
// has none there; of equals the first seen. Called once the origin scan has
// settled each stem's month folder.
void add_preview(StemEntry& entry, std::string_view stem, bool in_items_month, std::string_view name) {
    const bool usual = name.size() == stem.size() + 4 && name.starts_with(stem) && name.ends_with(".JPG");
    const int rank = (in_items_month ? 0 : 2) + (usual ? 0 : 1);
    if (!entry.preview.empty() && rank >= entry.preview_rank) return;
    entry.preview = name;
    entry.preview_rank = rank;
}

// Gives each stem of the scan its preview, and counts the stems that have
// previews, those without stored files included. Changes only the entries'
// previews, which the dates' thread does not read.
void scan_previews(const StoredFileListing& compressed, OriginScan& scan) {
    boost::unordered_flat_set<std::string_view> stems_without_files;
    std::optional<std::uint32_t> month_index;
    std::string month;  // the month folder of the files being scanned, as text
    compressed.for_each_file([&](std::uint32_t file_month, std::string_view raw_name) {
        if (file_month != month_index) {
            month_index = file_month;
            month = to_valid_utf8(compressed.month_name(file_month));
        }
        if (is_skip_file(raw_name)) return;
        const auto name = scan.text_of(raw_name);
        auto parts = split_name(name);
        if (!parts || !is_one_of(parts->extension, preview_extensions)) return;
        const auto found = scan.stems.find(parts->stem);
        if (found == scan.stems.end()) {
            stems_without_files.insert(parts->stem);
            return;
        }
        auto& entry = found->second;
        if (entry.preview.empty()) ++scan.preview_stems;
        add_preview(entry, parts->stem, scan.months[entry.month] == month, name);
    });
    scan.preview_stems += stems_without_files.size();
}

// A scanned item: its stem (the record's id) and what the scans found.
using ScannedItem = OriginScan::Stems::value_type;

struct KindCounts {
    std::size_t pictures_only = 0;
    std::size_t videos_only = 0;
    std::size_t live_photos = 0;
};

ItemKind kind_of(const StemEntry& entry) {
    if (!entry.picture.empty() && !entry.video.empty()) return ItemKind::live_photo;
    return entry.picture.empty() ? ItemKind::video : ItemKind::photo;
}

// The file whose modification time is the item's date.
std::string_view dated_file(const StemEntry& entry) { return entry.picture.empty() ? entry.video : entry.picture; }

// The first 16 bytes of an id as two numbers that order as the bytes do, so
// that most comparisons of a sort need not reach the ids' text, which lies
// scattered in memory.
struct IdPrefix {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    auto operator<=>(const IdPrefix&) const = default;
};

IdPrefix prefix_of(std::string_view id) {
    IdPrefix prefix;
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint64_t byte = i < id.size() ? static_cast<unsigned char>(id[i]) : 0;
        (i < 8 ? prefix.high : prefix.low) |= byte << (8 * (7 - i % 8));
    }
    return prefix;
}

// Sorts the items by id, in the byte order of std::string_view's comparison.
void sort_by_id(std::vector<const ScannedItem*>& items) {
    struct Keyed {
        IdPrefix prefix;
        const ScannedItem* item;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(items.size());
    for (const auto* item : items) keyed.push_back({prefix_of(item->first), item});
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return a.item->first < b.item->first;  // a zero byte pads a short id: the text decides
    });
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = keyed[i].item;
}

// The items that become rows (those with a picture or a video), in the order
// of their ids: the order of the scan table is free, and ordered keys keep
// the catalogue's index writes local. They point into the scan table, which
// outlives them and takes no new stems from here on.
std::vector<const ScannedItem*> items_in_id_order(const OriginScan& scan, KindCounts& kinds) {
    std::vector<const ScannedItem*> items;
    items.reserve(scan.stems.size());
    for (const auto& item : scan.stems) {
        const auto& entry = item.second;
        if (entry.picture.empty() && entry.video.empty()) continue;
        switch (kind_of(entry)) {
            case ItemKind::live_photo: ++kinds.live_photos; break;
            case ItemKind::photo: ++kinds.pictures_only; break;
            default: ++kinds.videos_only; break;
        }
        items.push_back(&item);
    }
    sort_by_id(items);
    return items;
}

// The items' dates, the modification times of their originals, read on a
// thread of its own in the rows' order, beside the preview scan and the
// writes: a stat of every original costs about as much as the inserts. The
// thread reads only the items' month folders and original names, which
// nothing changes once the origin scan is done.
class RowDates {
public:
    RowDates(fs::path origin, const std::vector<std::string>& months, const std::vector<const ScannedItem*>& items)
        : months_(months),
          items_(items),
          seconds_(items.size(), unknown),
          reader_([this, origin = std::move(origin)](std::stop_token stop) { read_all(origin, stop); }) {}

    // Whole seconds since 1970 as decimal text; absent when they cannot be
    // read or lie before 1970. Waits until the reader has come to row `i`.
    std::optional<std::string> of(std::size_t i) {
        for (auto ready = ready_.load(std::memory_order_acquire); ready <= i;
             ready = ready_.load(std::memory_order_acquire)) {
            ready_.wait(ready, std::memory_order_acquire);
        }
        if (seconds_[i] == unknown) return std::nullopt;
        return std::to_string(seconds_[i]);
    }

private:
    static constexpr std::int64_t unknown = -1;
    // Rows published to the writer at a time: a wake-up per row would cost
    // more than its stat.
    static constexpr std::size_t batch = 512;

    void read_all(const fs::path& origin, const std::stop_token& stop) noexcept {
        try {
            MonthFolderFiles files(origin);
            for (std::size_t i = 0; i < items_.size() && !stop.stop_requested(); ++i) {
                const auto& entry = items_[i]->second;
                const auto info = files.stat(months_[entry.month], dated_file(entry));
                if (info && info->st_mtim.tv_sec >= 0) seconds_[i] = info->st_mtim.tv_sec;
                if ((i + 1) % batch == 0) publish(i + 1);
            }
        } catch (...) {
            // Out of memory for a folder's handle: the dates not read stay unknown.
        }
        publish(items_.size());
    }

    void publish(std::size_t ready) {
        ready_.store(ready, std::memory_order_release);
        ready_.notify_one();
    }

    const std::vector<std::string>& months_;
    const std::vector<const ScannedItem*>& items_;
    std::vector<std::int64_t> seconds_;  // row i written by the reader before ready_ passes i
    std::atomic<std::size_t> ready_{0};  // rows whose dates are read
    std::jthread reader_;                // last: started once the members above exist
};

TextOrNull text_or_null(std::string_view name) {
    return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

// The rows to write: the items in id order and their dates.
struct Rows {
    const OriginScan& scan;
    const std::vector<const ScannedItem*>& items;
    RowDates& dates;

    std::size_t size() const { return items.size(); }
    std::string_view id(std::size_t i) const { return items[i]->first; }
    // Read once the previews are settled.
    FileRecord record(std::size_t i) const {
        const auto& [stem, entry] = *items[i];
        return {std::string(stem),
                std::string(origin_type_of(kind_of(entry))),
                text_or_null(entry.picture),
                text_or_null(entry.video),
                "-1",
                text_or_null(entry.preview),
                dates.of(i),
                scan.months[entry.month]};
    }
};

// Moves one SQLite side file ("-wal", "-shm") of the catalogue beside its
// set-aside copy, where it belongs: the log may hold transactions that were
// never folded into the database file. The new catalogue must not start with
// it, so it is deleted when it cannot be moved.
void move_side_file(const fs::path& catalogue, const fs::path& set_aside, std::string_view suffix) {
    const fs::path from = catalogue.native() + std::string(suffix);
    std::error_code ec;
    fs::rename(from, set_aside.native() + std::string(suffix), ec);
    if (ec) fs::remove(from, ec);
}

// Whether anything is under `path`; an error other than its absence counts
// as something there.
bool exists_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) || (ec && ec != std::errc::no_such_file_or_directory);
}

// Moves the old catalogue out of the way. True when nothing is left under
// its name or its side files' names, so that a new file can take them.
bool set_aside_old_catalogue(const fs::path& catalogue) {
    const fs::path set_aside =
        catalogue.parent_path() / (catalogue.filename().native() + ".corrupt." + std::to_string(now_unix_seconds()));
    std::error_code ec;
    fs::rename(catalogue, set_aside, ec);
    if (ec) {
        // The old file stays in use, so its side files stay with it: deleting
        // them would lose the transactions not yet folded into it.
        logging::error(Target::server, "无法备份损坏的数据库: {}", error_from(ec).message);
        return !exists_quietly(catalogue) && !exists_quietly(catalogue.native() + "-wal");
    }
    logging::info(Target::server, "已备份损坏数据库到: {}", set_aside.string());
    move_side_file(catalogue, set_aside, "-wal");
    move_side_file(catalogue, set_aside, "-shm");
    // A log left under the new file's name would be replayed into it.
    return !exists_quietly(catalogue.native() + "-wal");
}

// Inserts the rows into `connection` in one transaction, each row's failure
// logged and the others kept, then indexes them. Returns the rows inserted.
std::size_t insert_and_index(Connection& connection, const Rows& rows) {
    std::size_t inserted = 0;
    {
        auto insert = RecordWriter::for_rebuild(connection);
        run_batched_writes(
            connection, rows.size(),
            [&](std::size_t i) -> Status {
                if (!insert) return insert.error();
                return insert->write(rows.record(i));
            },
            [&](std::size_t i, const Status& outcome) {
                if (outcome) {
                    ++inserted;
                } else {
                    logging::warn(Target::server, "文件系统重建：写入记录失败 {}: {}", rows.id(i), outcome.error().message);
                }
            });
    }
    // Indexed once all rows are in: one sort instead of an index write per row.
    if (auto indexed = create_name_indexes(connection); !indexed) {
        logging::error(Target::server, "文件系统重建：创建索引失败: {}", indexed.error().message);
    }
    return inserted;
}

// The new catalogue is first written whole under a name of its own, which no
// one else opens: its journal in memory and no syncs while it is written, so
// that the rows are written once instead of into a log and then again into
// the file. Crash-safe all the same: the file is synced once and only then
// renamed to the catalogue's name, so a crash leaves either no catalogue
// (the next start rebuilds) or the whole new one.
constexpr std::string_view fresh_file_suffix = ".rebuilding";
// Two sorter threads: the index builds sort a million names each.
constexpr std::string_view fresh_file_pragmas =
    "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF; PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY;"
    " PRAGMA threads = 2;";

fs::path fresh_file_of(const fs::path& catalogue) { return catalogue.native() + std::string(fresh_file_suffix); }

// Syncs the file or folder at `path`; an error names it.
Status synced(const fs::path& path) {
    if (auto done = sync_file_at(path); !done) return done.error().with_context(path.string());
    return {};
}

// Writes every row and the indexes into a new file `fresh`, all or nothing:
// any failure is returned, and the caller discards the file.
Status write_fresh_catalogue(const fs::path& fresh, const Rows& rows) {
    auto connection = Connection::open(fresh);
    if (!connection) return connection.error();
    if (auto pragmas = connection->execute_batch(fresh_file_pragmas); !pragmas) return pragmas;
    if (auto tables = create_tables(*connection); !tables) return tables;
    auto transaction = Transaction::begin(*connection);
    if (!transaction) return transaction.error();
    {
        auto insert = RecordWriter::for_rebuild(*connection);
        if (!insert) return insert.error();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (auto written = insert->write(rows.record(i)); !written) return written;
        }
    }
    if (auto committed = transaction->commit(); !committed) return committed;
    return create_name_indexes(*connection);
}

// The new catalogue in place under `catalogue`'s free name, written by
// write_fresh_catalogue, synced and renamed in; on failure nothing is left
// under either name.
Status put_fresh_catalogue(const fs::path& catalogue, const Rows& rows) {
    const auto fresh = fresh_file_of(catalogue);
    std::error_code ec;
    fs::remove(fresh, ec);  // left by a rebuild that a crash cut short
    auto written = write_fresh_catalogue(fresh, rows);
    if (written) written = synced(fresh);
    if (written) {
        fs::rename(fresh, catalogue, ec);
        if (ec) written = error_from(ec);
    }
    if (!written) {
        fs::remove(fresh, ec);
        return written;
    }
    const auto folder = catalogue.has_parent_path() ? catalogue.parent_path() : fs::path(".");
    return synced(folder);
}

}  // namespace

bool rebuild_from_filesystem(const fs::path& catalogue, const fs::path& folder) {
    StoredFileListings listings(folder);
    return rebuild_from_filesystem(catalogue, listings);
}

bool rebuild_from_filesystem(const fs::path& catalogue, StoredFileListings& listings) {
    auto& origin = listings.origin();
    OriginScan scan;
    scan_origin(origin, scan);
    logging::info(Target::server, "文件系统扫描: origin 共 {} 个文件, 唯一 hash {} 个", scan.files, scan.stems.size());
    KindCounts kinds;
    const auto items = items_in_id_order(scan, kinds);
    RowDates dates(origin.kind_dir(), scan.months, items);
    auto& compressed = listings.compressed();
    scan_previews(compressed, scan);
    logging::info(Target::server, "compressed 缩略图: {} 个", scan.preview_stems);
    if (const auto links = origin.link_count() + compressed.link_count(); links > 0) {
        logging::warn(Target::server, "文件系统重建：符号链接 {} 个，按缺失处理", links);
    }
    const Rows rows{scan, items, dates};

    std::size_t inserted = 0;
    const bool name_free = set_aside_old_catalogue(catalogue);
    bool written_fresh = false;
    if (name_free) {
        auto fresh = put_fresh_catalogue(catalogue, rows);
        written_fresh = fresh.ok();
        if (written_fresh) {
            inserted = rows.size();
        } else {
            logging::debug(Target::server, "文件系统重建：新数据库文件写入失败，改为直接写入: {}", fresh.error().message);
        }
    }

    if (auto created = init_database(catalogue); !created) {
        logging::error(Target::server, "文件系统重建：创建新数据库失败: {}", created.error().message);
        return false;
    }
    auto connection = open_conn(catalogue);
    if (!connection) {
        logging::error(Target::server, "文件系统重建：打开新数据库失败: {}", connection.error().message);
        return false;
    }
    // The old catalogue stayed (it could not be moved), or the new file could
    // not be written: the rows go into the catalogue itself, as they always did.
    if (!written_fresh) inserted = insert_and_index(*connection, rows);

    auto total = count_records(*connection);
    logging::info(Target::server, "文件系统重建完成：写入 {} 条, 数据库共 {} 条, 纯图片={}, 纯视频={}, LivePhoto={}",
                  inserted, total ? *total : 0, kinds.pictures_only, kinds.videos_only, kinds.live_photos);
    return true;
}

}  // namespace vantrel::catalogue

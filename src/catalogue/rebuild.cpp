#include "catalogue/rebuild.h"

#include <sys/stat.h>
#include <fcntl.h>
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
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "catalogue/batched_writes.h"
#include "catalogue/catalogue_snapshots.h"
#include "catalogue/database.h"
#include "catalogue/file_hashes.h"
#include "catalogue/layout.h"
#include "catalogue/month_folder_files.h"
#include "catalogue/recorded_items.h"
#include "catalogue/records.h"
#include "common/errno_error.h"
#include "common/file_io.h"
#include "common/unicode.h"
#include "common/unique_fd.h"
#include "logging/log.h"
#include "platform/extended_attributes.h"
#include "platform/open_beneath.h"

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
    std::uint32_t preview_month = 0;  // the preview's, in the compressed listing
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
void add_preview(StemEntry& entry, std::string_view stem, bool in_items_month, std::uint32_t month,
                 std::string_view name) {
    const bool usual = name.size() == stem.size() + 4 && name.starts_with(stem) && name.ends_with(".JPG");
    const int rank = (in_items_month ? 0 : 2) + (usual ? 0 : 1);
    if (!entry.preview.empty() && rank >= entry.preview_rank) return;
    entry.preview = name;
    entry.preview_month = month;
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
        add_preview(entry, parts->stem, scan.months[entry.month] == month, file_month, name);
    });
    scan.preview_stems += stems_without_files.size();
}

// A scanned item: its stem (the record's id unless an earlier record gives
// it its phone's Id) and what the scans found.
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

// ---- the values earlier records give ----

// Where the values of a row came from, in the order they are asked.
enum class Source { old_catalogue, notes, snapshot };
constexpr std::size_t source_count = 3;

// The records a rebuild asks, each absent when there is none to ask.
struct Sources {
    std::optional<RecordedCatalogue> old_catalogue;  // what could be read of the one set aside
    std::optional<RecordedCatalogue> snapshot;       // the newest usable snapshot
    bool notes = false;  // whether the folder's file system keeps notes on files at all
};

// One stored file of an item as the recovery read it.
struct ReadFile {
    std::string place;
    FileDigest digest;
    std::optional<ItemNote> note;
    bool hashed = false;
};

// A row to write: its item, its id, the values a record gave it, and the
// hashes of the item's files that were read.
struct RowPlan {
    const ScannedItem* item = nullptr;
    std::string id;  // the stem, or the recovered Id
    std::optional<RecordedItem> recovered;
    Source source = Source::old_catalogue;  // of `recovered`
    std::vector<FileHash> hashes;           // item_id set once the id is settled
};

// Opens the items' files through handles of their month folders, each
// folder opened once without following a link, so that a file costs one
// open rather than a walk of its whole path. One per thread.
class ItemFileOpener {
public:
    explicit ItemFileOpener(const fs::path& folder) : folder_(folder) {}

    // The regular file `name` in `kind_dir`/`month`, never through a link;
    // an invalid handle when it cannot be opened.
    UniqueFd open(std::string_view kind_dir, const std::string& month, std::string_view name) {
        auto [dir, added] = folders_.try_emplace(std::string(kind_dir) + '/' + month);
        if (added) {
            auto opened = platform::open_folder_beneath(folder_, {std::string(kind_dir), month});
            if (opened) dir->second = std::move(*opened);
        }
        if (!dir->second.valid() || name.find('/') != std::string_view::npos) return {};
        // Non-blocking: a named pipe put in a file's place must not hold the start.
        return UniqueFd(::openat(dir->second.get(), std::string(name).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    }

private:
    const fs::path& folder_;
    std::unordered_map<std::string, UniqueFd> folders_;  // "<kind dir>/<month>"; invalid: could not be opened
};

// Reads one file of an item: its size, its note, and its hash when one of the
// records holds a file of its size there (hashing only what a record could
// vouch for keeps the start from reading every byte of the library). A file
// no record could name is not even opened.
std::optional<ReadFile> read_item_file(ItemFileOpener& opener, std::string_view kind_dir, const std::string& month,
                                       std::string_view name, const Sources& sources) {
    ReadFile file{place_of(kind_dir, month, name), {}, {}};
    const auto has_row = [&](const std::optional<RecordedCatalogue>& catalogue) {
        return catalogue && catalogue->records_place(file.place);
    };
    if (!sources.notes && !has_row(sources.old_catalogue) && !has_row(sources.snapshot)) return std::nullopt;
    const auto fd = opener.open(kind_dir, month, name);
    if (!fd.valid()) return std::nullopt;
    if (sources.notes) file.note = read_item_note(fd.get());
    // Most files of a library stored before notes were kept have neither.
    if (!file.note && !has_row(sources.old_catalogue) && !has_row(sources.snapshot)) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return std::nullopt;
    file.digest.size = static_cast<std::uint64_t>(info.st_size);
    const auto size = file.digest.size;
    const bool worth_hashing = (sources.old_catalogue && sources.old_catalogue->records_size(file.place, size)) ||
                               (file.note && file.note->size == size) ||
                               (sources.snapshot && sources.snapshot->records_size(file.place, size));
    if (!worth_hashing) return file;
    auto digest = digest_of(fd.get());
    if (!digest) return file;
    file.digest = std::move(*digest);
    file.hashed = true;
    return file;
}

std::optional<RecordedItem> item_from(Source source, const Sources& sources, const ReadFile& file) {
    if (!file.hashed) return std::nullopt;
    switch (source) {
        case Source::old_catalogue:
            return sources.old_catalogue ? sources.old_catalogue->item_of(file.place, file.digest) : std::nullopt;
        case Source::notes: return file.note ? item_of_note(*file.note, file.digest) : std::nullopt;
        case Source::snapshot:
            return sources.snapshot ? sources.snapshot->item_of(file.place, file.digest) : std::nullopt;
    }
    return std::nullopt;
}

// Whether any record holds exactly this file's bytes.
bool vouched_for(const Sources& sources, const ReadFile& file) {
    if (!file.hashed) return false;
    const auto same = [&](const std::optional<RecordedCatalogue>& catalogue) {
        return catalogue && catalogue->records_digest(file.place, file.digest);
    };
    return same(sources.old_catalogue) || same(sources.snapshot) ||
           (file.note && file.note->size == file.digest.size && file.note->sha256 == file.digest.sha256);
}

// Values a first record lacked (an old catalogue whose `files` row was lost
// with a damaged page), from a later one that vouches for the same Id.
void fill_missing(RecordedItem& item, const RecordedItem& other) {
    for (auto field : {&RecordedItem::origin_type, &RecordedItem::video_time, &RecordedItem::file_date,
                       &RecordedItem::preview}) {
        if (!(item.*field)) item.*field = other.*field;
    }
}

// Reads the item's files and takes its Id and values from the first source,
// in the order of `Source`, that records one of them with exactly its bytes.
void recover_item(RowPlan& plan, ItemFileOpener& opener, const OriginScan& scan, const StoredFileListing& compressed,
                  const Sources& sources, std::int64_t now) {
    const auto& entry = plan.item->second;
    const auto& month = scan.months[entry.month];
    std::vector<ReadFile> files;
    const auto read = [&](std::string_view kind_dir, const std::string& in_month, std::string_view name) {
        if (name.empty()) return;
        if (auto file = read_item_file(opener, kind_dir, in_month, name, sources)) files.push_back(std::move(*file));
    };
    read(origin_dir_name, month, entry.picture);
    read(origin_dir_name, month, entry.video);
    if (!entry.preview.empty()) {
        read(compressed_dir_name, to_valid_utf8(compressed.month_name(entry.preview_month)), entry.preview);
    }
    for (std::size_t source = 0; source < source_count; ++source) {
        for (const auto& file : files) {
            auto found = item_from(static_cast<Source>(source), sources, file);
            if (!found) continue;
            if (!plan.recovered) {
                plan.recovered = std::move(found);
                plan.source = static_cast<Source>(source);
            } else if (found->id == plan.recovered->id) {
                fill_missing(*plan.recovered, *found);
            }
        }
    }
    for (const auto& file : files) {
        if (!file.hashed) continue;
        plan.hashes.push_back({file.place, file.digest.sha256, file.digest.size, std::nullopt,
                               vouched_for(sources, file) ? HashCheck::verified : HashCheck::baseline, now});
    }
}

// Recovers every row's item on a few threads: the looks at each file (an
// open, its size, its note) are system calls that wait on the disk, and
// each item's are independent of the others'. The sources and the scan are
// only read meanwhile. An item left out (out of memory) keeps its stem.
void recover_items(std::vector<RowPlan>& plans, const fs::path& folder, const OriginScan& scan,
                   const StoredFileListing& compressed, const Sources& sources, std::int64_t now) {
    constexpr std::size_t chunk = 256;
    std::atomic<std::size_t> next{0};
    const auto work = [&]() noexcept {
        try {
            ItemFileOpener opener(folder);
            for (auto first = next.fetch_add(chunk); first < plans.size(); first = next.fetch_add(chunk)) {
                const auto end = std::min(plans.size(), first + chunk);
                for (auto i = first; i < end; ++i) recover_item(plans[i], opener, scan, compressed, sources, now);
            }
        } catch (...) {
            next.store(plans.size());
        }
    };
    const auto helpers = std::clamp(std::thread::hardware_concurrency(), 1U, 4U) - 1;
    std::vector<std::jthread> threads;
    try {
        for (unsigned i = 0; i < helpers && plans.size() > chunk; ++i) threads.emplace_back(work);
    } catch (...) {
        // No thread to be had: this one does it all.
    }
    work();
}

// The opens of the sources: what can be read of the old catalogue, and the
// newest snapshot that passes its integrity check.
Sources open_sources(const fs::path& old_catalogue, const fs::path& folder) {
    Sources sources;
    // Asked once, so that a file system without notes (exFAT) costs no look per file.
    sources.notes = platform::takes_user_attributes(folder);
    sources.old_catalogue = RecordedCatalogue::read(old_catalogue);
    logging::info(Target::server, "文件系统重建：旧数据库可读 {} 条记录, {} 个文件哈希",
                  sources.old_catalogue->record_count(), sources.old_catalogue->hash_count());
    if (const auto snapshot = newest_usable_snapshot(folder)) {
        sources.snapshot = RecordedCatalogue::read(*snapshot);
        logging::info(Target::server, "文件系统重建：使用快照 {}（{} 条记录）", snapshot->filename().string(),
                      sources.snapshot->record_count());
    }
    return sources;
}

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

// Sorts the rows by id, in the byte order of std::string_view's comparison.
void sort_by_id(std::vector<RowPlan>& plans) {
    struct Keyed {
        IdPrefix prefix;
        std::size_t plan;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(plans.size());
    for (std::size_t i = 0; i < plans.size(); ++i) keyed.push_back({prefix_of(plans[i].id), i});
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return plans[a.plan].id < plans[b.plan].id;  // a zero byte pads a short id: the text decides
    });
    std::vector<RowPlan> sorted;
    sorted.reserve(plans.size());
    for (const auto& key : keyed) sorted.push_back(std::move(plans[key.plan]));
    plans = std::move(sorted);
}

// Settles each row's id: a recovered Id where one was recovered and no
// other row took it before, the stem otherwise. Stems are unique among
// themselves, so the rows without a recovered Id keep theirs; of two rows
// recovering one Id the one whose stem sorts first keeps it, and the other
// falls back to its stem. A row whose stem is then some other row's Id too
// has no id left and is not written. Returns the recovered Ids kept per source.
std::array<std::size_t, source_count> settle_ids(std::vector<RowPlan>& plans) {
    boost::unordered_flat_set<std::string_view> taken;
    std::vector<RowPlan*> recovered;
    for (auto& plan : plans) {
        plan.id = std::string(plan.item->first);
        if (plan.recovered) {
            recovered.push_back(&plan);
        } else {
            taken.insert(plan.id);
        }
    }
    std::sort(recovered.begin(), recovered.end(),
              [](const RowPlan* a, const RowPlan* b) { return a->item->first < b->item->first; });
    std::array<std::size_t, source_count> kept{};
    std::vector<RowPlan*> displaced;
    for (auto* plan : recovered) {
        if (taken.insert(plan->recovered->id).second) {
            plan->id = plan->recovered->id;  // `taken` views the recovered Id, which stays
            ++kept[static_cast<std::size_t>(plan->source)];
            continue;
        }
        logging::warn(Target::server, "文件系统重建：Id {} 已属于另一项，{} 改用文件名", plan->recovered->id,
                      plan->item->first);
        plan->recovered.reset();
        displaced.push_back(plan);
    }
    for (auto* plan : displaced) {
        if (taken.insert(plan->item->first).second) continue;
        logging::warn(Target::server, "文件系统重建：文件名 {} 已是另一项的 Id，不写入记录", plan->item->first);
        plan->item = nullptr;
    }
    std::erase_if(plans, [](const RowPlan& plan) { return plan.item == nullptr; });
    for (auto& plan : plans) {
        for (auto& hash : plan.hashes) hash.item_id = plan.id;
    }
    return kept;
}

// The recovered preview name is kept only when it is a stored preview in the
// item's month folder; otherwise the scan's choice stands.
void check_recovered_preview(RowPlan& plan, const OriginScan& scan, StoredFileListing& compressed) {
    if (!plan.recovered || !plan.recovered->preview) return;
    const auto& entry = plan.item->second;
    auto& preview = plan.recovered->preview;
    if (*preview == entry.preview) return;
    if (preview->empty() || !compressed.is_present(scan.months[entry.month], *preview)) preview.reset();
}

// The rows that will be written (items with a picture or a video), each
// item's values recovered where a record vouches for one of its files, in
// the order of their ids: the order of the scan table is free, and ordered
// keys keep the catalogue's index writes local. They point into the scan
// table, which outlives them and takes no new stems from here on.
std::vector<RowPlan> plan_rows(const OriginScan& scan, StoredFileListing& compressed, const fs::path& folder,
                               const Sources& sources, KindCounts& kinds) {
    std::vector<RowPlan> plans;
    plans.reserve(scan.stems.size());
    const auto now = now_unix_seconds();
    for (const auto& item : scan.stems) {
        const auto& entry = item.second;
        if (entry.picture.empty() && entry.video.empty()) continue;
        switch (kind_of(entry)) {
            case ItemKind::live_photo: ++kinds.live_photos; break;
            case ItemKind::photo: ++kinds.pictures_only; break;
            default: ++kinds.videos_only; break;
        }
        RowPlan plan;
        plan.item = &item;
        plans.push_back(std::move(plan));
    }
    recover_items(plans, folder, scan, compressed, sources, now);
    const auto kept = settle_ids(plans);
    for (auto& plan : plans) check_recovered_preview(plan, scan, compressed);
    const auto total = kept[0] + kept[1] + kept[2];
    logging::info(Target::server, "文件系统重建：恢复 {} 个原 Id（旧数据库 {}，扩展属性 {}，快照 {}）", total, kept[0],
                  kept[1], kept[2]);
    sort_by_id(plans);
    return plans;
}

// The items' dates, the modification times of their originals, read on a
// thread of its own in the rows' order, beside the writes: a stat of every
// original costs about as much as the inserts. The thread reads only the
// items' month folders and original names, which nothing changes once the
// origin scan is done.
class RowDates {
public:
    RowDates(fs::path origin, const std::vector<std::string>& months, const std::vector<RowPlan>& plans)
        : months_(months),
          plans_(plans),
          seconds_(plans.size(), unknown),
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
            for (std::size_t i = 0; i < plans_.size() && !stop.stop_requested(); ++i) {
                const auto& entry = plans_[i].item->second;
                const auto info = files.stat(months_[entry.month], dated_file(entry));
                if (info && info->st_mtim.tv_sec >= 0) seconds_[i] = info->st_mtim.tv_sec;
                if ((i + 1) % batch == 0) publish(i + 1);
            }
        } catch (...) {
            // Out of memory for a folder's handle: the dates not read stay unknown.
        }
        publish(plans_.size());
    }

    void publish(std::size_t ready) {
        ready_.store(ready, std::memory_order_release);
        ready_.notify_one();
    }

    const std::vector<std::string>& months_;
    const std::vector<RowPlan>& plans_;
    std::vector<std::int64_t> seconds_;  // row i written by the reader before ready_ passes i
    std::atomic<std::size_t> ready_{0};  // rows whose dates are read
    std::jthread reader_;                // last: started once the members above exist
};

TextOrNull text_or_null(std::string_view name) {
    return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

// The rows to write: the items in id order, their recovered values and
// their dates. A recovered value stands where a record gave one; the
// others are what the files tell, as for an item nothing vouches for.
struct Rows {
    const OriginScan& scan;
    const std::vector<RowPlan>& plans;
    RowDates& dates;

    std::size_t size() const { return plans.size(); }
    std::string_view id(std::size_t i) const { return plans[i].id; }
    const std::vector<FileHash>& hashes(std::size_t i) const { return plans[i].hashes; }
    FileRecord record(std::size_t i) const {
        const auto& plan = plans[i];
        const auto& entry = plan.item->second;
        const auto* recovered = plan.recovered ? &*plan.recovered : nullptr;
        const auto value = [&](const std::optional<std::string> RecordedItem::*field) -> std::optional<std::string> {
            return recovered ? recovered->*field : std::nullopt;
        };
        auto file_date = value(&RecordedItem::file_date);
        return {std::string(plan.id),
                value(&RecordedItem::origin_type).value_or(std::string(origin_type_of(kind_of(entry)))),
                text_or_null(entry.picture),
                text_or_null(entry.video),
                value(&RecordedItem::video_time).value_or("-1"),
                value(&RecordedItem::preview).has_value() ? value(&RecordedItem::preview) : text_or_null(entry.preview),
                file_date ? std::move(file_date) : dates.of(i),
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

struct SetAside {
    // True when nothing is left under the catalogue's name or its side
    // files' names, so that a new file can take them.
    bool name_free = false;
    fs::path old_file;  // where the old catalogue is now
};

// Moves the old catalogue out of the way.
SetAside set_aside_old_catalogue(const fs::path& catalogue) {
    const fs::path set_aside =
        catalogue.parent_path() / (catalogue.filename().native() + ".corrupt." + std::to_string(now_unix_seconds()));
    std::error_code ec;
    fs::rename(catalogue, set_aside, ec);
    if (ec) {
        // The old file stays in use, so its side files stay with it: deleting
        // them would lose the transactions not yet folded into it.
        logging::error(Target::server, "无法备份损坏的数据库: {}", error_from(ec).message);
        return {!exists_quietly(catalogue) && !exists_quietly(catalogue.native() + "-wal"), catalogue};
    }
    logging::info(Target::server, "已备份损坏数据库到: {}", set_aside.string());
    move_side_file(catalogue, set_aside, "-wal");
    move_side_file(catalogue, set_aside, "-shm");
    // A log left under the new file's name would be replayed into it.
    return {!exists_quietly(catalogue.native() + "-wal"), set_aside};
}

// Writes the hashes of row `i`'s files.
Status write_hashes(Connection& connection, const Rows& rows, std::size_t i) {
    for (const auto& hash : rows.hashes(i)) {
        if (auto written = record_file_hash(connection, hash); !written) return written;
    }
    return {};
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
                auto written = insert->write(rows.record(i));
                if (written) written = write_hashes(connection, rows, i);
                return written;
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
            if (auto hashed = write_hashes(*connection, rows, i); !hashed) return hashed;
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
    auto& compressed = listings.compressed();
    scan_previews(compressed, scan);
    logging::info(Target::server, "compressed 缩略图: {} 个", scan.preview_stems);
    if (const auto links = origin.link_count() + compressed.link_count(); links > 0) {
        logging::warn(Target::server, "文件系统重建：符号链接 {} 个，按缺失处理", links);
    }

    const auto set_aside = set_aside_old_catalogue(catalogue);
    // The old catalogue is read where it now lies, with its log beside it.
    const auto folder = origin.kind_dir().parent_path();
    KindCounts kinds;
    const auto plans = plan_rows(scan, compressed, folder, open_sources(set_aside.old_file, folder), kinds);
    RowDates dates(origin.kind_dir(), scan.months, plans);
    const Rows rows{scan, plans, dates};

    std::size_t inserted = 0;
    bool written_fresh = false;
    if (set_aside.name_free) {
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

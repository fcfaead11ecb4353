#include "catalogue/rebuild.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalogue/batched_writes.h"
#include "catalogue/database.h"
#include "catalogue/folder_scan.h"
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

// Looks stems up by the views of the names being scanned, without a copy.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct StemEntry {
    std::string subdir;
    std::optional<std::string> picture;  // the first picture seen
    std::optional<std::string> video;    // the first video seen
    std::optional<std::string> preview;  // the best preview so far (see add_preview)
    int preview_rank = 0;
};

struct OriginScan {
    using Stems = std::unordered_map<std::string, StemEntry, TextHash, std::equal_to<>>;
    Stems stems;
    std::size_t files = 0;
    // Stems that have at least one preview, with or without stored files.
    std::size_t preview_stems = 0;
};

OriginScan scan_origin(const fs::path& folder) {
    OriginScan scan;
    for_each_stored_file(folder / std::string(origin_dir_name), [&](const std::string& subdir, const std::string& name) {
        auto parts = split_name(name);
        if (!parts || parts->stem.empty()) return;
        ++scan.files;
        auto found = scan.stems.find(parts->stem);
        if (found == scan.stems.end()) found = scan.stems.emplace(std::string(parts->stem), StemEntry{}).first;
        auto& entry = found->second;
        // The last file seen for a stem decides its subdirectory.
        entry.subdir = subdir;
        if (is_one_of(parts->extension, picture_extensions)) {
            if (!entry.picture) entry.picture = name;
        } else if (is_one_of(parts->extension, video_extensions)) {
            if (!entry.video) entry.video = name;
        }
    });
    return scan;
}

// The preview recorded for an item: the file in the item's own month folder,
// "<stem>.JPG" first when there are several; a file of another month when it
// has none there; of equals the first seen. Called once the origin scan has
// settled each stem's month folder.
void add_preview(StemEntry& entry, std::string_view stem, const std::string& subdir, const std::string& name) {
    const bool usual = name.size() == stem.size() + 4 && name.starts_with(stem) && name.ends_with(".JPG");
    const int rank = (subdir == entry.subdir ? 0 : 2) + (usual ? 0 : 1);
    if (entry.preview && rank >= entry.preview_rank) return;
    entry.preview = name;
    entry.preview_rank = rank;
}

// Gives each stem of the scan its preview, and counts the stems that have
// previews, those without stored files included.
void scan_previews(const fs::path& folder, OriginScan& scan) {
    std::unordered_set<std::string, TextHash, std::equal_to<>> stems_without_files;
    for_each_stored_file(folder / std::string(compressed_dir_name), [&](const std::string& subdir, const std::string& name) {
        auto parts = split_name(name);
        if (!parts || !is_one_of(parts->extension, preview_extensions)) return;
        const auto found = scan.stems.find(parts->stem);
        if (found == scan.stems.end()) {
            if (!stems_without_files.contains(parts->stem)) stems_without_files.emplace(parts->stem);
            return;
        }
        if (!found->second.preview) ++scan.preview_stems;
        add_preview(found->second, parts->stem, subdir, name);
    });
    scan.preview_stems += stems_without_files.size();
}

// The modification times of files in the subdirectories of "origin".
class ModificationTimes {
public:
    explicit ModificationTimes(fs::path origin) : files_(std::move(origin)) {}

    // Whole seconds since 1970 as decimal text; absent when they cannot be
    // read or lie before 1970.
    std::optional<std::string> of(const std::string& subdir, const std::string& name) {
        const auto info = files_.stat(subdir, name);
        if (!info || info->st_mtim.tv_sec < 0) return std::nullopt;
        return std::to_string(info->st_mtim.tv_sec);
    }

private:
    MonthFolderFiles files_;
};

// One row to insert; the names point into the scan table, which outlives it.
struct Row {
    std::string_view id;
    std::string_view origin_type;
    const std::string* picture = nullptr;
    const std::string* video = nullptr;
    std::optional<std::string> preview;
    std::optional<std::string> file_date;
    std::string_view subdir;
};

struct KindCounts {
    std::size_t pictures_only = 0;
    std::size_t videos_only = 0;
    std::size_t live_photos = 0;
};

// The rows to insert, in the order of their ids: the order of the scan table
// is free, and ordered keys keep the catalogue's index writes local.
std::vector<Row> rows_of(const OriginScan& scan, const fs::path& folder, KindCounts& kinds) {
    std::vector<const OriginScan::Stems::value_type*> recorded;
    recorded.reserve(scan.stems.size());
    for (const auto& stem_entry : scan.stems) {
        const auto& entry = stem_entry.second;
        if (entry.picture && entry.video) ++kinds.live_photos;
        else if (entry.picture) ++kinds.pictures_only;
        else if (entry.video) ++kinds.videos_only;
        else continue;
        recorded.push_back(&stem_entry);
    }
    std::sort(recorded.begin(), recorded.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

    std::vector<Row> rows;
    rows.reserve(recorded.size());
    ModificationTimes times(folder / std::string(origin_dir_name));
    for (const auto* stem_entry : recorded) {
        const auto& [stem, entry] = *stem_entry;
        Row row;
        row.id = stem;
        row.subdir = entry.subdir;
        if (entry.picture) row.picture = &*entry.picture;
        if (entry.video) row.video = &*entry.video;
        row.origin_type = origin_type_of(row.picture && row.video ? ItemKind::live_photo
                                         : row.picture        ? ItemKind::photo
                                                              : ItemKind::video);
        row.preview = entry.preview;
        row.file_date = times.of(entry.subdir, row.picture ? *row.picture : *row.video);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<std::string> name_or_null(const std::string* name) {
    return name ? std::optional<std::string>(*name) : std::nullopt;
}

FileRecord record_of(const Row& row) {
    return {std::string(row.id), std::string(row.origin_type), name_or_null(row.picture), name_or_null(row.video),
            "-1", row.preview, row.file_date, std::string(row.subdir)};
}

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
std::size_t insert_and_index(Connection& connection, const std::vector<Row>& rows) {
    std::size_t inserted = 0;
    {
        auto insert = RecordWriter::for_rebuild(connection);
        run_batched_writes(
            connection, rows.size(),
            [&](std::size_t i) -> Status {
                if (!insert) return insert.error();
                return insert->write(record_of(rows[i]));
            },
            [&](std::size_t i, const Status& outcome) {
                if (outcome) {
                    ++inserted;
                } else {
                    logging::warn(Target::server, "文件系统重建：写入记录失败 {}: {}", rows[i].id, outcome.error().message);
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
constexpr std::string_view fresh_file_pragmas =
    "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF; PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY;";

fs::path fresh_file_of(const fs::path& catalogue) { return catalogue.native() + std::string(fresh_file_suffix); }

// Syncs the file or folder at `path`; an error names it.
Status synced(const fs::path& path) {
    if (auto done = sync_file_at(path); !done) return done.error().with_context(path.string());
    return {};
}

// Writes every row and the indexes into a new file `fresh`, all or nothing:
// any failure is returned, and the caller discards the file.
Status write_fresh_catalogue(const fs::path& fresh, const std::vector<Row>& rows) {
    auto connection = Connection::open(fresh);
    if (!connection) return connection.error();
    if (auto pragmas = connection->execute_batch(fresh_file_pragmas); !pragmas) return pragmas;
    if (auto tables = create_tables(*connection); !tables) return tables;
    auto transaction = Transaction::begin(*connection);
    if (!transaction) return transaction.error();
    {
        auto insert = RecordWriter::for_rebuild(*connection);
        if (!insert) return insert.error();
        for (const auto& row : rows) {
            if (auto written = insert->write(record_of(row)); !written) return written;
        }
    }
    if (auto committed = transaction->commit(); !committed) return committed;
    return create_name_indexes(*connection);
}

// The new catalogue in place under `catalogue`'s free name, written by
// write_fresh_catalogue, synced and renamed in; on failure nothing is left
// under either name.
Status put_fresh_catalogue(const fs::path& catalogue, const std::vector<Row>& rows) {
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
    OriginScan scan = scan_origin(folder);
    logging::info(Target::server, "文件系统扫描: origin 共 {} 个文件, 唯一 hash {} 个", scan.files, scan.stems.size());
    scan_previews(folder, scan);
    logging::info(Target::server, "compressed 缩略图: {} 个", scan.preview_stems);

    KindCounts kinds;
    const auto rows = rows_of(scan, folder, kinds);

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

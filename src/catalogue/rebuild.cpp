#include "catalogue/rebuild.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalogue/batched_writes.h"
#include "catalogue/database.h"
#include "catalogue/folder_scan.h"
#include "catalogue/layout.h"
#include "catalogue/month_folder_files.h"
#include "catalogue/records.h"
#include "common/errno_error.h"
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

struct NameParts {
    std::string stem;
    // Lower-cased; absent when its lower case is not ASCII, so that it can
    // match none of the lists.
    std::optional<std::string> extension;
};

// Splits a file name at its last "."; absent without one.
std::optional<NameParts> split_name(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    return NameParts{name.substr(0, dot), lowercase_to_ascii(std::string_view(name).substr(dot + 1))};
}

struct StemEntry {
    std::string subdir;
    std::vector<std::string> pictures;
    std::vector<std::string> videos;
};

struct OriginScan {
    using Stems = std::unordered_map<std::string, StemEntry>;
    Stems stems;
    std::size_t files = 0;
};

OriginScan scan_origin(const fs::path& folder) {
    OriginScan scan;
    for_each_stored_file(folder / std::string(origin_dir_name), [&](const std::string& subdir, const std::string& name) {
        auto parts = split_name(name);
        if (!parts || parts->stem.empty()) return;
        ++scan.files;
        auto& entry = scan.stems[parts->stem];
        // The last file seen for a stem decides its subdirectory.
        entry.subdir = subdir;
        if (is_one_of(parts->extension, picture_extensions)) {
            entry.pictures.push_back(name);
        } else if (is_one_of(parts->extension, video_extensions)) {
            entry.videos.push_back(name);
        }
    });
    return scan;
}

// Where previews are stored: for each stem, its files as month folder and name.
using PreviewFiles = std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>>;

PreviewFiles scan_previews(const fs::path& folder) {
    PreviewFiles previews;
    for_each_stored_file(folder / std::string(compressed_dir_name), [&](const std::string& subdir, const std::string& name) {
        auto parts = split_name(name);
        if (parts && is_one_of(parts->extension, preview_extensions)) {
            previews[std::move(parts->stem)].emplace_back(subdir, name);
        }
    });
    return previews;
}

// The stored name of an item's preview: the file in the item's own month
// folder, "<stem>.JPG" first when there are several; a file of another month
// when it has none there. Absent when the stem has no preview at all.
std::optional<std::string> preview_name(const PreviewFiles& previews, const std::string& stem, const std::string& subdir) {
    const auto found = previews.find(stem);
    if (found == previews.end()) return std::nullopt;
    const std::string usual = stem + ".JPG";
    const auto rank = [&](const std::pair<std::string, std::string>& file) {
        return (file.first == subdir ? 0 : 2) + (file.second == usual ? 0 : 1);
    };
    const auto chosen = std::min_element(found->second.begin(), found->second.end(),
                                         [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return chosen->second;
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
std::vector<Row> rows_of(const OriginScan& scan, const PreviewFiles& previews, const fs::path& folder,
                         KindCounts& kinds) {
    std::vector<const OriginScan::Stems::value_type*> recorded;
    recorded.reserve(scan.stems.size());
    for (const auto& stem_entry : scan.stems) {
        const auto& entry = stem_entry.second;
        const bool has_picture = !entry.pictures.empty();
        const bool has_video = !entry.videos.empty();
        if (has_picture && has_video) ++kinds.live_photos;
        else if (has_picture) ++kinds.pictures_only;
        else if (has_video) ++kinds.videos_only;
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
        if (!entry.pictures.empty()) row.picture = &entry.pictures.front();
        if (!entry.videos.empty()) row.video = &entry.videos.front();
        row.origin_type = origin_type_of(row.picture && row.video ? ItemKind::live_photo
                                          : row.picture        ? ItemKind::photo
                                                               : ItemKind::video);
        row.preview = preview_name(previews, stem, entry.subdir);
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

void set_aside_old_catalogue(const fs::path& catalogue) {
    const fs::path set_aside =
        catalogue.parent_path() / (catalogue.filename().native() + ".corrupt." + std::to_string(now_unix_seconds()));
    std::error_code ec;
    fs::rename(catalogue, set_aside, ec);
    if (ec) {
        // The old file stays in use, so its side files stay with it: deleting
        // them would lose the transactions not yet folded into it.
        logging::error(Target::server, "无法备份损坏的数据库: {}", error_from(ec).message);
        return;
    }
    logging::info(Target::server, "已备份损坏数据库到: {}", set_aside.string());
    move_side_file(catalogue, set_aside, "-wal");
    move_side_file(catalogue, set_aside, "-shm");
}

}  // namespace

bool rebuild_from_filesystem(const fs::path& catalogue, const fs::path& folder) {
    const OriginScan scan = scan_origin(folder);
    logging::info(Target::server, "文件系统扫描: origin 共 {} 个文件, 唯一 hash {} 个", scan.files, scan.stems.size());
    const auto previews = scan_previews(folder);
    logging::info(Target::server, "compressed 缩略图: {} 个", previews.size());

    set_aside_old_catalogue(catalogue);

    if (auto created = init_database(catalogue); !created) {
        logging::error(Target::server, "文件系统重建：创建新数据库失败: {}", created.error().message);
        return false;
    }
    auto connection = open_conn(catalogue);
    if (!connection) {
        logging::error(Target::server, "文件系统重建：打开新数据库失败: {}", connection.error().message);
        return false;
    }

    KindCounts kinds;
    const auto rows = rows_of(scan, previews, folder, kinds);
    std::size_t inserted = 0;
    {
        auto insert = RecordWriter::for_rebuild(*connection);
        run_batched_writes(
            *connection, rows.size(),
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
    if (auto indexed = create_name_indexes(*connection); !indexed) {
        logging::error(Target::server, "文件系统重建：创建索引失败: {}", indexed.error().message);
    }

    auto total = count_records(*connection);
    logging::info(Target::server, "文件系统重建完成：写入 {} 条, 数据库共 {} 条, 纯图片={}, 纯视频={}, LivePhoto={}",
                  inserted, total ? *total : 0, kinds.pictures_only, kinds.videos_only, kinds.live_photos);
    return true;
}

}  // namespace vantrel::catalogue

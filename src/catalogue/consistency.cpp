#include "catalogue/consistency.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalogue/batched_writes.h"
#include "catalogue/database.h"
#include "catalogue/folder_scan.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "logging/log.h"

namespace vantrel::catalogue {

namespace fs = std::filesystem;
using logging::Target;

namespace {

using Record = RecordFiles;

// A set of names held in a few large blocks rather than one allocation per
// name: a month folder of a large library holds tens of thousands.
class NameSet {
public:
    void add(std::string_view name) {
        if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < name.size()) {
            blocks_.emplace_back().reserve(std::max(block_size, name.size()));
        }
        auto& block = blocks_.back();
        const auto start = block.size();
        block.append(name);  // within the room reserved: the block never moves
        names_.emplace(block.data() + start, name.size());
    }
    bool contains(std::string_view name) const { return names_.contains(name); }

private:
    static constexpr std::size_t block_size = 64 * 1024;
    std::deque<std::string> blocks_;  // a deque keeps its blocks in place as it grows
    std::unordered_set<std::string_view> names_;  // views into blocks_
};

// The names of the regular files (a link to one counts) in `dir`; empty when
// it cannot be listed.
NameSet regular_files_in(const fs::path& dir) {
    NameSet names;
    for_each_regular_file(dir, [&](std::string_view name) { names.add(name); });
    return names;
}

// Tells whether the stored names of one kind directory are regular files,
// with one listing per subdirectory instead of one path lookup per file. A
// name that the listing shows as a regular file under exactly that name is
// present; a name it does not show is looked up by path all the same,
// because a case-insensitive or normalising file system may still resolve it.
class KindDirectory {
public:
    explicit KindDirectory(fs::path dir) : dir_(std::move(dir)) {}

    // `subdir` empty: the file lies directly in the kind directory.
    bool is_present(const std::string& subdir, const std::string& name) {
        // A path cannot hold a NUL byte: such a name names no file.
        if (name.find('\0') != std::string::npos || subdir.find('\0') != std::string::npos) return false;
        auto [listed, added] = listings_.try_emplace(subdir);
        if (added) listed->second = regular_files_in(path_of(subdir));
        if (name.find('/') == std::string::npos && listed->second.contains(name)) return true;
        std::error_code ec;
        return fs::is_regular_file(path_of(subdir) / name, ec);
    }

private:
    fs::path path_of(const std::string& subdir) const { return subdir.empty() ? dir_ : dir_ / subdir; }

    fs::path dir_;
    // Regular file names per subdirectory listed so far.
    std::unordered_map<std::string, NameSet> listings_;
};

// A record's files lie in the kind directory's date subdirectory, or
// directly in the kind directory when the record has none.
class FileCheck {
public:
    explicit FileCheck(const fs::path& folder)
        : origin_(folder / std::string(origin_dir_name)), compressed_(folder / std::string(compressed_dir_name)) {}

    bool is_complete(const Record& record) {
        if (record.compressed.empty() || !compressed_.is_present(record.subdir, record.compressed)) return false;
        if (record.image_path.empty() && record.video_path.empty()) return false;
        if (!record.image_path.empty() && !origin_.is_present(record.subdir, record.image_path)) return false;
        return record.video_path.empty() || origin_.is_present(record.subdir, record.video_path);
    }

private:
    KindDirectory origin_;
    KindDirectory compressed_;
};

}  // namespace

void check_file_list(const fs::path& folder, const fs::path& catalogue) {
    auto connection = open_bare(catalogue);
    if (!connection) {
        logging::error(Target::consistency, "一致性检查打开数据库失败: {}", connection.error().message);
        return;
    }
    // The records are checked as they are read: only the ids of incomplete
    // ones are kept, so a large catalogue is not held in memory.
    FileCheck files(folder);
    int kept = 0;
    std::vector<std::string> incomplete;
    {
        auto select = RecordFilesScan::prepare(*connection);
        if (!select) {
            logging::error(Target::consistency, "一致性检查查询失败: {}", select.error().message);
            return;
        }
        Record record;
        for (;;) {
            auto read = select->next(record);
            if (!read) {
                logging::error(Target::consistency, "一致性检查读取失败: {}", read.error().message);
                return;
            }
            if (!*read) break;
            if (files.is_complete(record)) {
                ++kept;
            } else {
                incomplete.push_back(record.id);
            }
        }
    }

    int deleted = 0;
    {
        auto remove = RecordWriter::for_removal(*connection);
        run_batched_writes(
            *connection, incomplete.size(),
            [&](std::size_t i) -> Status {
                if (!remove) return remove.error();
                return remove->write({incomplete[i], {}, {}, {}, {}, {}, {}, {}});
            },
            [&](std::size_t i, const Status& outcome) {
                if (outcome) {
                    logging::debug(Target::consistency, "删除不完整数据库记录（文件已保留）: {}", incomplete[i]);
                    ++deleted;
                } else {
                    logging::error(Target::consistency, "删除记录失败 {}: {}", incomplete[i],
                                   outcome.error().message);
                }
            });
    }
    logging::info(Target::consistency, "数据一致性检查完成，保留 {} 条记录，删除 {} 条不完整记录（文件未删除）", kept,
                  deleted);
}

}  // namespace vantrel::catalogue

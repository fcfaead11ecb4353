/*
 * Deletes the catalogue records whose stored files are no longer all there, and leaves the files
 * themselves alone. One pass reads every record and asks the two listings, originals and
 * compressed, about its files; the ids that fail are gathered and removed in a batch afterwards.
 * The two entry points differ only in where the listings come from. Failures are logged and not
 * returned, so a caller learns nothing of them from the call.
 */
#include "catalogue/consistency.h"

#include <string>
#include <vector>

#include "catalogue/batched_writes.h"
#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "catalogue/stored_file_listing.h"
#include "logging/log.h"

namespace vantrel::catalogue {

namespace fs = std::filesystem;
using logging::Target;

namespace {

using Record = RecordFiles;

// A record's files lie in the kind directory's date subdirectory, or
// directly in the kind directory when the record has none.
class FileCheck {
public:
    // Keeps references only, so both listings must outlive this object.
    FileCheck(StoredFileListing& origin, StoredFileListing& compressed) : origin_(origin), compressed_(compressed) {}

    // Complete means the compressed file is present, at least one original is named, and every
    // original named is present. A record with an image and no video passes on two files; one that
    // names both needs three, and a missing video alone makes it incomplete.
    bool is_complete(const Record& record) {
        if (record.compressed.empty() || !compressed_.is_present(record.subdir, record.compressed)) return false;
        if (record.image_path.empty() && record.video_path.empty()) return false;
        if (!record.image_path.empty() && !origin_.is_present(record.subdir, record.image_path)) return false;
        return record.video_path.empty() || origin_.is_present(record.subdir, record.video_path);
    }

private:
    StoredFileListing& origin_;
    StoredFileListing& compressed_;
};

void check_records(const fs::path& catalogue, StoredFileListing& origin, StoredFileListing& compressed) {
    auto connection = open_bare(catalogue);
    if (!connection) {
        logging::error(Target::consistency, "一致性检查打开数据库失败: {}", connection.error().message);
        return;
    }
    // The records are checked as they are read: only the ids of incomplete
    // ones are kept, so a large catalogue is not held in memory.
    FileCheck files(origin, compressed);
    int kept = 0;
    std::vector<std::string> incomplete;
    {
        // The scan lives in this inner block only, so it is gone before the deletions start on the
        // same connection.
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
                // Leaves before any deletion: a read that breaks off midway removes nothing, not
                // even the incomplete records found so far.
                return;
            }
            // A successful read that yields false marks the end of the records, unlike the error
            // above.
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
                // When the removal statement could not be prepared, each row returns that error,
                // so every id is logged as failed and the deleted count stays 0.
                if (!remove) return remove.error();
                return remove->write({incomplete[i], {}, {}, {}, {}, {}, {}, {}});
            },
            [&](std::size_t i, const Status& outcome) {
                if (outcome) {
                    logging::debug(Target::consistency, "删除不完整数据库记录（文件已保留）: {}", incomplete[i]);
                    // Counted here and not in the write callback, because a row may be written a
                    // second time after a lost transaction, while its final outcome is reported
                    // once.
                    ++deleted;
                } else {
                    logging::error(Target::consistency, "删除记录失败 {}: {}", incomplete[i],
                                   outcome.error().message);
                }
            });
    }
    logging::info(Target::consistency, "数据一致性检查完成，保留 {} 条记录，删除 {} 条不完整记录（文件未删除）", kept,
                  deleted);
    // Read after the pass, since folders may be listed only while records ask about them.
    if (const auto links = origin.link_count() + compressed.link_count(); links > 0) {
        logging::warn(Target::consistency, "数据一致性检查：符号链接 {} 个，按缺失处理", links);
    }
}

}  // namespace

void check_file_list(const fs::path& folder, const fs::path& catalogue) {
    // Nothing listed beforehand: each month folder is listed as records ask about it.
    StoredFileListing origin(origin_dir(folder));
    StoredFileListing compressed(compressed_dir(folder));
    check_records(catalogue, origin, compressed);
}

// The listings stay the caller's and are used only during this call.
void check_file_list(const fs::path& catalogue, StoredFileListings& listings) {
    check_records(catalogue, listings.origin(), listings.compressed());
}

}  // namespace vantrel::catalogue

/*
 * Decides at start-up whether the catalogue is kept or rebuilt from the stored files. The checks
 * run from cheap to costly evidence: the file exists, SQLite finds it sound, and its record count
 * fits the number of files on disk. Each database step opens its own connection and closes it on
 * return, so none opened here is still in use when a rebuild begins. A lock error at the
 * verification or the count ends the check with success.
 */
#include "catalogue/integrity.h"

#include <cstdint>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/rebuild.h"
#include "catalogue/records.h"
#include "catalogue/stored_file_listing.h"
#include "logging/log.h"

namespace vantrel::catalogue {

namespace fs = std::filesystem;
using logging::Target;

namespace {

// `locked` is kept apart from `damaged` because it must not lead to a rebuild.
enum class Verdict { healthy, damaged, locked };

// Another process holding the catalogue's lock past the busy timeout says
// nothing about the file's health.
bool is_lock_error(const Error& error) {
    // Extended SQLite codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff gives 5, SQLITE_BUSY.
    const int primary = error.code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Verdict run_integrity_check(const fs::path& catalogue) {
    auto result = [&]() -> Result<std::string> {
        auto connection = open_conn(catalogue);
        if (!connection) return connection.error();
        return connection->query_text("PRAGMA integrity_check");
    }();  // the connection is closed here, before any rebuild
    if (!result) {
        if (is_lock_error(result.error())) {
            logging::warn(Target::server, "数据库被其他进程锁定（{}），跳过本次完整性检查", result.error().message);
            return Verdict::locked;
        }
        logging::warn(Target::server, "无法打开数据库（{}），从文件系统重建数据库", result.error().message);
        return Verdict::damaged;
    }
    if (*result != "ok") {
        logging::warn(Target::server, "数据库已损坏（integrity_check 失败），从文件系统重建数据库");
        return Verdict::damaged;
    }
    logging::info(Target::server, "数据库完整性检查通过");
    return Verdict::healthy;
}

// Folds the write-ahead log back into the database file; never fatal.
void checkpoint(const fs::path& catalogue) {
    auto connection = open_conn(catalogue);
    if (!connection) return;
    auto busy = connection->query_int64("PRAGMA wal_checkpoint(TRUNCATE)");
    if (busy) {
        logging::debug(Target::server, "WAL checkpoint: busy={}", *busy);
    } else {
        logging::debug(Target::server, "WAL checkpoint 失败（非致命）: {}", busy.error().message);
    }
}

Result<std::int64_t> count_records(const fs::path& catalogue) {
    auto connection = open_conn(catalogue);
    if (!connection) return connection.error();
    return catalogue::count_records(*connection);
}

}  // namespace

bool check_and_repair_database(const fs::path& catalogue, const fs::path& folder) {
    StoredFileListings listings(folder);
    return check_and_repair_database(catalogue, listings);
}

bool check_and_repair_database(const fs::path& catalogue, StoredFileListings& listings) {
    // A lambda, so that the locked and damaged verdicts return without asking for the count.
    const auto count_disk_files = [&] { return listings.origin().stored_file_count(); };
    std::error_code ec;
    const auto status = fs::status(catalogue, ec);
    if (ec || !fs::exists(status)) {
        // Stored files without a catalogue: serving an empty listing would
        // make the phone send every item again.
        if (const auto disk_files = count_disk_files(); disk_files > 0) {
            logging::warn(Target::server, "数据库文件不存在，但月份文件夹中有 {} 个文件，从文件系统重建数据库", disk_files);
            return rebuild_from_filesystem(catalogue, listings);
        }
        logging::info(Target::server, "数据库文件不存在，跳过完整性检查（首次启动）");
        return true;
    }

    switch (run_integrity_check(catalogue)) {
        case Verdict::locked: return true;
        case Verdict::damaged: return rebuild_from_filesystem(catalogue, listings);
        case Verdict::healthy: break;
    }

    checkpoint(catalogue);

    auto records = count_records(catalogue);
    // Without this return a lock would read as 0 records below, and a healthy catalogue would be
    // rebuilt.
    if (!records && is_lock_error(records.error())) return true;
    // A catalogue without its table (an emptied file) holds no records.
    const auto record_count = records ? static_cast<std::uint64_t>(*records) : 0;
    const std::uint64_t disk_files = count_disk_files();
    // Needs its own test: 0 records and 5 files would pass the margin of 100 below.
    if (record_count == 0 && disk_files > 0) {
        logging::warn(Target::server, "数据库没有记录，但月份文件夹中有 {} 个文件，从文件系统重建数据库", disk_files);
        return rebuild_from_filesystem(catalogue, listings);
    }
    // Both limits must be exceeded. With 1000 records, 1500 files pass and 1501 cause a rebuild;
    // with 40 records the threshold is 60, but the margin of 100 lets up to 140 files pass. The
    // two limits meet at 200 records.
    const std::uint64_t threshold = record_count + record_count / 2;
    if (disk_files <= threshold || disk_files <= record_count + 100) return true;

    logging::warn(Target::server, "record_count_suspect: DB 记录={}, 磁盘文件={}, 差距过大（阈值={}），建议文件系统重建",
                  record_count, disk_files, threshold);
    logging::warn(Target::server, "数据库记录数明显少于磁盘文件数，从文件系统重建数据库");
    return rebuild_from_filesystem(catalogue, listings);
}

}  // namespace vantrel::catalogue

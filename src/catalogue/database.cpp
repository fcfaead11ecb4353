#include "catalogue/database.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "catalogue/damage_records.h"
#include "catalogue/file_hashes.h"
#include "common/errno_error.h"
#include "logging/log.h"

namespace vantrel::catalogue {

using logging::Target;

Result<Connection> open_conn(const std::filesystem::path& catalogue) {
    auto connection = Connection::open(catalogue);
    if (!connection) return connection.error();
    if (auto timeout = connection->set_busy_timeout(busy_timeout_ms); !timeout) return timeout.error();
    if (auto pragmas = connection->execute_batch(connection_pragmas); !pragmas) return pragmas.error();
    return connection;
}

namespace {

// A bare name such as "uploads.db" has an empty parent path, which stands for the current folder.
// The mount flag is looked at first; if statvfs itself fails, the access check alone decides.
bool can_write_beside(const std::filesystem::path& catalogue) {
    struct statvfs system{};
    const auto folder = catalogue.parent_path().empty() ? std::filesystem::path(".") : catalogue.parent_path();
    if (::statvfs(folder.c_str(), &system) == 0 && (system.f_flag & ST_RDONLY) != 0) return false;
    return ::access(folder.c_str(), W_OK) == 0;
}

}  // namespace

Result<Connection> open_for_reading(const std::filesystem::path& catalogue) {
    // Stops at a missing file before any open that could create one.
    if (::access(catalogue.c_str(), F_OK) != 0) return errno_error(errno).with_context(catalogue.string());
    if (can_write_beside(catalogue)) return open_conn(catalogue);
    // SQLite reads the file lazily, so an open can succeed and the first read still fail. The
    // count query forces that read, and its failure leads to the second way of opening.
    auto connection = Connection::open_read_only(catalogue, false);
    // A catalogue in WAL mode needs its shared-memory file, which a folder
    // that takes no writes cannot get; nothing can change the file there.
    if (connection && connection->query_int64("SELECT COUNT(*) FROM sqlite_master")) return connection;
    return Connection::open_read_only(catalogue, true);
}

Result<Connection> open_bare(const std::filesystem::path& catalogue) { return Connection::open(catalogue); }

namespace {

// The folder whose file system decides the journal mode.
std::filesystem::path directory_to_examine(const std::filesystem::path& catalogue) {
    std::error_code ec;
    if (std::filesystem::is_directory(catalogue, ec)) return catalogue;
    return catalogue.has_parent_path() ? catalogue.parent_path() : catalogue;
}

// A probe that fails counts as not FAT, so the catalogue then gets the write-ahead log.
bool on_fat_family(const std::filesystem::path& catalogue, const platform::FileSystemProbe& probe) {
    const auto name = probe.type_name(directory_to_examine(catalogue));
    return name.ok() && platform::is_fat_family_name(*name);
}

Status use_delete_journal(Connection& connection) {
    logging::warn(Target::server,
                  "检测到 ExFAT/FAT 文件系统，SQLite 将使用 DELETE 日志模式 + EXTRA 同步。强烈建议将备份目录放在 ext4 "
                  "格式的磁盘上。");
    auto mode = connection.query_text("PRAGMA journal_mode=DELETE");
    if (!mode) return mode.error();
    logging::info(Target::server, "journal_mode 已设为: {}", *mode);
    // Replaces, on this connection, the FULL level that open_conn set.
    if (auto sync = connection.execute_batch("PRAGMA synchronous = EXTRA;"); !sync) return sync.error();
    logging::info(Target::server, "synchronous 已设为 EXTRA (最安全)");
    return {};
}

Status use_write_ahead_log(Connection& connection) {
    auto mode = connection.query_text("PRAGMA journal_mode=WAL");
    if (!mode) return mode.error();
    logging::info(Target::server, "journal_mode: {}", *mode);
    return {};
}

}  // namespace

// The journal mode is switched outside a transaction, since SQLite cannot enter or leave WAL
// inside one. If the switch fails, no table is created.
Status init_database(const std::filesystem::path& catalogue, const platform::FileSystemProbe& probe) {
    auto connection = open_conn(catalogue);
    if (!connection) return connection.error();

    auto journal = on_fat_family(catalogue, probe) ? use_delete_journal(*connection) : use_write_ahead_log(*connection);
    if (!journal) return journal;
    return create_tables(*connection);
}

// The files table comes first because the two ALTER statements need it to exist.
Status create_tables(Connection& connection) {
    if (auto files = connection.execute_batch(create_files_table_sql); !files) return files;
    // Fails with "duplicate column" on every start after the first; ignored by design.
    (void)connection.execute_batch(add_file_date_column_sql);
    (void)connection.execute_batch(add_subdir_column_sql);
    if (auto staging = connection.execute_batch(create_staging_table_sql); !staging) return staging;
    if (auto hashes = connection.execute_batch(create_file_hashes_table_sql); !hashes) return hashes;
    return connection.execute_batch(create_damaged_files_table_sql);
}

Status create_name_indexes(Connection& connection) {
    auto transaction = Transaction::begin(connection);
    if (!transaction) return transaction.error();
    for (const auto sql : create_name_indexes_sql) {
        if (auto created = connection.execute_batch(sql); !created) return created;
    }
    // Reached only when each index statement succeeded; an earlier error returns without a commit.
    return transaction->commit();
}

}  // namespace vantrel::catalogue

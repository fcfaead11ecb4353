// The catalogue database "uploads.db": how every server-side connection is
// opened (open_conn) and the start-up step that picks the journal mode and
// creates or upgrades the tables (init_database). Both return SQLite's error
// unchanged and log nothing on failure; callers decide. Any thread; a
// connection stays on the thread that opened it.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "catalogue/sqlite.h"
#include "common/result.h"
#include "platform/file_system_type.h"

namespace vantrel::catalogue {

inline constexpr int busy_timeout_ms = 5000;

inline constexpr std::string_view connection_pragmas =
    "PRAGMA synchronous = FULL;\n         PRAGMA foreign_keys = ON;";

inline constexpr std::string_view create_files_table_sql =
    "CREATE TABLE IF NOT EXISTS files (\n"
    "            id          TEXT PRIMARY KEY,\n"
    "            origin_type TEXT,\n"
    "            image_path  TEXT,\n"
    "            video_path  TEXT,\n"
    "            video_time  TEXT,\n"
    "            compressed  TEXT,\n"
    "            created_at  TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "            updated_at  TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    "        )";

inline constexpr std::string_view add_file_date_column_sql = "ALTER TABLE files ADD COLUMN file_date TEXT";
inline constexpr std::string_view add_subdir_column_sql = "ALTER TABLE files ADD COLUMN subdir TEXT";

inline constexpr std::string_view create_staging_table_sql =
    "CREATE TABLE IF NOT EXISTS staging (\n"
    "            id              TEXT PRIMARY KEY,\n"
    "            origin_type     TEXT,\n"
    "            image_name      TEXT,\n"
    "            video_name      TEXT,\n"
    "            compressed_name TEXT,\n"
    "            video_time      TEXT,\n"
    "            file_date       TEXT,\n"
    "            updated_at      TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    "        )";

// The indexes on the three name columns: the downloads look a file up by its
// name, and a commit checks its names against every other item's. Additive:
// the table, its rows and every statement stay as they are.
inline constexpr std::array<std::string_view, 3> create_name_indexes_sql = {
    "CREATE INDEX IF NOT EXISTS files_image_path ON files (image_path)",
    "CREATE INDEX IF NOT EXISTS files_video_path ON files (video_path)",
    "CREATE INDEX IF NOT EXISTS files_compressed ON files (compressed)",
};

// Opens the catalogue with the open mode, a 5 s busy timeout and the pragma
// batch (synchronous FULL, foreign keys on).
Result<Connection> open_conn(const std::filesystem::path& catalogue);

// Opens the catalogue with the open mode alone: no busy timeout and no
// pragmas, so that a lock held elsewhere fails at once (the consistency
// check, the legacy migration, the uploads' idle connection).
Result<Connection> open_bare(const std::filesystem::path& catalogue);

// Opens the catalogue for the readers (listing, downloads) without ever
// creating it: open_conn on a folder that takes writes; read-only on one that
// does not, without the lock and shared-memory files it could not create.
Result<Connection> open_for_reading(const std::filesystem::path& catalogue);

// Chooses the journal mode (WAL, or DELETE with synchronous EXTRA on the FAT
// family), creates the tables and adds the columns of later versions.
Status init_database(const std::filesystem::path& catalogue,
                     const platform::FileSystemProbe& probe = platform::system_file_system_probe());

// Creates the tables (`files`, `staging`, `file_hashes`, `damaged_files`) when missing and adds the columns of later versions;
// the part of init_database that does not touch the journal mode.
Status create_tables(Connection& connection);

// Creates the name indexes that are missing, in one transaction. Not part of
// init_database, so that the rebuild can insert its rows first and index them
// in one pass afterwards, which is quicker than indexing row by row.
Status create_name_indexes(Connection& connection);

}  // namespace vantrel::catalogue

/*
 * Takes dated copies of the catalogue database, prunes old ones and finds the newest that can
 * still be read. The time of a copy is kept in its file name alone: snapshot_name writes it,
 * snapshot_time_of reads it back, and the listing built on that serves the due check, the pruning
 * and the search for a usable copy. Files with other names, unfinished copies among them, are
 * therefore invisible to all three. A new copy goes through write, sync, rename and folder sync in
 * that order, and old ones are removed only after the last step has succeeded.
 */
#include "catalogue/catalogue_snapshots.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "catalogue/sqlite.h"
#include "common/errno_error.h"
#include "common/file_io.h"

namespace vantrel::catalogue {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view name_prefix = "uploads-";
constexpr std::string_view name_suffix = ".db";
// "20260314T091500Z"
constexpr std::size_t time_length = 16;
// A snapshot being written; one left by a crash is removed at the next.
constexpr std::string_view partial_suffix = ".partial";

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only, which snapshot_time_of has checked; it passes four at most, so the value
// cannot overflow.
int number_of(std::string_view digits) {
    int value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    return value;
}

// Copies the whole of `source` into `target` in one step, so that the copy
// is one read transaction of the source.
Status copy_database(Connection& source, Connection& target) {
    sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
    // SQLite leaves the reason for a failed init on the target connection, not on the source.
    if (backup == nullptr) return sqlite_error(target.handle(), sqlite3_errcode(target.handle()));
    // -1 copies all remaining pages in this one call.
    const int stepped = sqlite3_backup_step(backup, -1);
    // Finish runs before either result is looked at, so the backup handle is released on failure
    // too. The step's result needs its own check: after a busy or locked step, finish still
    // returns SQLITE_OK.
    const int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE) return Error{sqlite3_errstr(stepped), stepped};
    if (finished != SQLITE_OK) return sqlite_error(target.handle(), finished);
    return {};
}

// Writes the snapshot into `partial`: a file of its own, with a rollback
// journal so that it opens read-only without the side files a write-ahead
// log would want.
Status write_snapshot(const fs::path& catalogue, const fs::path& partial) {
    auto source = Connection::open_read_only(catalogue, false);
    if (!source) return source.error().with_context(catalogue.string());
    if (auto waited = source->set_busy_timeout(5000); !waited) return waited;
    auto target = Connection::open(partial);
    if (!target) return target.error().with_context(partial.string());
    if (auto copied = copy_database(*source, *target); !copied) return copied;
    // Has to follow the copy: the database header, which carries the write-ahead log setting,
    // comes over from the source and would undo a mode set earlier.
    if (auto mode = target->query_text("PRAGMA journal_mode = DELETE"); !mode) return mode.error();
    return {};
}

// Goes by the suffix alone, so a second snapshot being written in the same folder would lose its
// file here. A file that cannot be removed is left for the next pass.
void remove_partial_files(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator entries(dir, ec), end; !ec && entries != end; entries.increment(ec)) {
        if (!entries->path().filename().native().ends_with(partial_suffix)) continue;
        std::error_code ignored;
        fs::remove(entries->path(), ignored);
    }
}

// Removes all but the newest `catalogue_snapshots_kept`.
void remove_old_snapshots(const fs::path& folder) {
    const auto snapshots = list_catalogue_snapshots(folder);
    // The list is newest first, so the indexes from 7 on are the oldest. With nine snapshots, 7
    // and 8 go; with seven or fewer, the loop does not run.
    for (std::size_t i = catalogue_snapshots_kept; i < snapshots.size(); ++i) {
        std::error_code ignored;
        fs::remove(snapshots[i].path, ignored);
    }
}

Status synced(const fs::path& path) {
    if (auto done = sync_file_at(path); !done) return done.error().with_context(path.string());
    return {};
}

}  // namespace

fs::path snapshot_dir(const fs::path& folder) { return folder / snapshot_dir_name; }

// 1773479700 gives "uploads-20260314T091500Z.db". Zero padding to fixed widths is what lets the
// listing sort by name instead of by time.
std::string snapshot_name(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return std::string(name_prefix) + text + std::string(name_suffix);
}

std::optional<std::int64_t> snapshot_time_of(std::string_view name) {
    // The length test, 8 + 16 + 3 = 27 characters, comes first and keeps the fixed positions below
    // in range. It also turns away a name that still ends in ".partial".
    if (name.size() != name_prefix.size() + time_length + name_suffix.size() || !name.starts_with(name_prefix) ||
        !name.ends_with(name_suffix)) {
        return std::nullopt;
    }
    const auto time = name.substr(name_prefix.size(), time_length);
    if (!all_digits(time.substr(0, 8)) || time[8] != 'T' || !all_digits(time.substr(9, 6)) || time[15] != 'Z') {
        return std::nullopt;
    }
    std::tm utc{};
    // tm counts years from 1900 and months from 0, so 2026 becomes 126 and March becomes 2.
    utc.tm_year = number_of(time.substr(0, 4)) - 1900;
    utc.tm_mon = number_of(time.substr(4, 2)) - 1;
    utc.tm_mday = number_of(time.substr(6, 2));
    utc.tm_hour = number_of(time.substr(9, 2));
    utc.tm_min = number_of(time.substr(11, 2));
    utc.tm_sec = number_of(time.substr(13, 2));
    // timegm reads the fields as UTC, the inverse of gmtime_r above; mktime would shift them by
    // the local time zone.
    return static_cast<std::int64_t>(timegm(&utc));
}

std::vector<CatalogueSnapshot> list_catalogue_snapshots(const fs::path& folder) {
    std::vector<CatalogueSnapshot> snapshots;
    std::error_code ec;
    for (fs::directory_iterator entries(snapshot_dir(folder), ec), end; !ec && entries != end; entries.increment(ec)) {
        const auto taken_at = snapshot_time_of(entries->path().filename().native());
        std::error_code type_ec;
        // is_regular_file follows symbolic links, so a link to a regular file would pass without
        // the separate test.
        if (!taken_at || !entries->is_regular_file(type_ec) || entries->is_symlink(type_ec)) continue;
        snapshots.push_back({entries->path(), *taken_at});
    }
    // The names order as their times do.
    std::sort(snapshots.begin(), snapshots.end(),
              [](const CatalogueSnapshot& a, const CatalogueSnapshot& b) { return a.path.filename() > b.path.filename(); });
    return snapshots;
}

Result<fs::path> take_catalogue_snapshot(const fs::path& catalogue, const fs::path& folder, std::int64_t now) {
    const auto dir = snapshot_dir(folder);
    std::error_code ec;
    fs::create_directory(dir, ec);
    if (ec) return error_from(ec).with_context(dir.string());
    remove_partial_files(dir);
    const auto name = snapshot_name(now);
    // The temporary file lies in the same folder as the final one, so the rename stays within one
    // file system and replaces the name in one step.
    const auto partial = dir / (name + std::string(partial_suffix));
    const auto final_path = dir / name;
    Status written = write_snapshot(catalogue, partial);
    // Synced before the rename, so that after a power loss the final name does not stand for
    // content that never reached the disk.
    if (written) written = synced(partial);
    if (written) {
        fs::rename(partial, final_path, ec);
        if (ec) written = error_from(ec);
    }
    // Makes the rename itself durable. If this sync fails, an error is returned although the
    // complete file already has its final name; the removal below then finds no temporary file.
    if (written) written = synced(dir);
    if (!written) {
        fs::remove(partial, ec);
        return written.error();
    }
    remove_old_snapshots(folder);
    return final_path;
}

Result<std::optional<fs::path>> take_catalogue_snapshot_if_due(const fs::path& catalogue, const fs::path& folder,
                                                               std::int64_t now) {
    const auto snapshots = list_catalogue_snapshots(folder);
    // A snapshot dated in the future (a clock set back) does not hold the next one off.
    if (!snapshots.empty() && snapshots.front().taken_at <= now &&
        now - snapshots.front().taken_at < catalogue_snapshot_interval.count()) {
        return std::optional<fs::path>();
    }
    auto taken = take_catalogue_snapshot(catalogue, folder, now);
    if (!taken) return taken.error();
    return std::optional<fs::path>(std::move(*taken));
}

std::optional<fs::path> newest_usable_snapshot(const fs::path& folder) {
    // Goes from newest to oldest and stops at the first that passes; a damaged one is skipped, not
    // deleted.
    for (const auto& snapshot : list_catalogue_snapshots(folder)) {
        auto connection = Connection::open_read_only(snapshot.path, false);
        if (!connection) continue;
        auto verdict = connection->query_text("PRAGMA integrity_check");
        if (verdict && *verdict == "ok") return snapshot.path;
    }
    return std::nullopt;
}

}  // namespace vantrel::catalogue

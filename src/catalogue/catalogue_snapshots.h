// Copies of the catalogue kept in the hidden folder ".vantrel-snapshots" at
// the backup folder's root, so that a rebuild after a lost catalogue can
// give each stored item its phone's Id again where the file system keeps no
// notes on the files (exFAT). A copy is "uploads-<UTC yyyymmddThhmmssZ>.db",
// made with SQLite's online backup from one read transaction of the live
// catalogue (consistent without the store's commit lock: a commit either is
// in it whole or not at all), written under a temporary name, synced,
// renamed into place and the folder synced; the newest
// `catalogue_snapshots_kept` are kept. No scan of the library looks into the
// folder. Failures are result values and change nothing else. Any thread;
// one snapshot at a time per folder (the chores' thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vantrel::catalogue {

inline constexpr std::string_view snapshot_dir_name = ".vantrel-snapshots";
inline constexpr std::size_t catalogue_snapshots_kept = 7;
// A new snapshot is taken when the newest is at least this old.
inline constexpr std::chrono::seconds catalogue_snapshot_interval = std::chrono::hours(24);

std::filesystem::path snapshot_dir(const std::filesystem::path& folder);

// "uploads-20260314T091500Z.db" for `seconds` since 1970 (UTC).
std::string snapshot_name(std::int64_t seconds);
// The time a snapshot's name tells; absent for any other name.
std::optional<std::int64_t> snapshot_time_of(std::string_view name);

struct CatalogueSnapshot {
    std::filesystem::path path;
    std::int64_t taken_at = 0;
};
// The snapshots of `folder`, newest first; none when the folder is missing.
std::vector<CatalogueSnapshot> list_catalogue_snapshots(const std::filesystem::path& folder);

// Takes a snapshot of `catalogue` now (`now`: seconds since 1970) and removes
// all but the newest `catalogue_snapshots_kept`. Returns the new file.
Result<std::filesystem::path> take_catalogue_snapshot(const std::filesystem::path& catalogue,
                                                      const std::filesystem::path& folder, std::int64_t now);

// Takes one when none was taken in the last `catalogue_snapshot_interval`;
// absent when none was due.
Result<std::optional<std::filesystem::path>> take_catalogue_snapshot_if_due(const std::filesystem::path& catalogue,
                                                                            const std::filesystem::path& folder,
                                                                            std::int64_t now);

// The newest snapshot that opens read-only and passes SQLite's integrity
// check; absent when none does.
std::optional<std::filesystem::path> newest_usable_snapshot(const std::filesystem::path& folder);

}  // namespace vantrel::catalogue

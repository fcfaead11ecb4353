// The versions area: when a re-sent item replaces one of its stored files
// with different bytes, or is stored under another name or in another month,
// the earlier file is kept for 30 days in the hidden folder ".replaced" of
// the backup folder, under the same kind and month folders, named
// "<stem>.replaced-<UTC time>[-n]<extension>" so that several versions of one
// file coexist. Same bytes under the same name keep nothing. When an upload
// lacks room, versions replaced more than 7 days ago may yield it, oldest
// first, only as many as the upload needs. Failures are result values (the
// earlier file then stays where it was); any thread, under the commit lock
// while the service runs (the tally and the pure choice: any thread, no lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/file_ops.h"

namespace vantrel::store {

// A kept version younger than this never yields room to a new upload, however
// full the disk. Uploads need no login: anyone on the network can send every
// Id again with other bytes, and a faulty app can do the same. Without this
// time such a flood would fill the disk and push every kept original out
// within minutes; with it, an original survives at least this long, so that
// someone can notice and look at it.
inline constexpr std::chrono::seconds replaced_protected_time = std::chrono::days{7};

// One kept version as found in the versions area.
struct KeptVersion {
    std::filesystem::path path;
    std::int64_t replaced_at = 0;  // seconds since 1970, from its name
    std::uint64_t bytes = 0;       // the room its removal gives back (allocated blocks)
};

// What the versions kept hold, for the window and the log of a refusal.
struct KeptRoom {
    std::size_t count = 0;
    std::uint64_t bytes = 0;            // all kept versions
    std::uint64_t yieldable_bytes = 0;  // those that may yield now
    // When the oldest version that may not yield yet may; absent when none waits.
    std::optional<std::int64_t> next_yield_at;
};

// The versions that yielded and the last upload refused for lack of room,
// for the window. Any thread.
class YieldTally {
public:
    struct Figures {
        std::uint64_t yielded = 0;                 // versions removed to make room
        std::optional<std::int64_t> refused_at;    // the last refusal for room, until room is found again
    };
    void count_yielded();
    void count_refusal(std::int64_t at);
    void count_room_found();
    Figures figures() const;

private:
    mutable std::mutex mutex_;  // guards figures_; held only to read or change it
    Figures figures_;
};

// The name of a kept version of `name` replaced at `replaced_at` (seconds
// since 1970), with `attempt` > 0 added when that name is taken.
std::string replaced_version_name(std::string_view name, std::int64_t replaced_at, int attempt = 0);

// When the version named `name` was replaced, read from its name; absent for
// a name that is not a kept version's.
std::optional<std::int64_t> replaced_at_of(std::string_view name);

// `earlier` holds the bytes that the item's file at `stored` (below `folder`)
// had before it was replaced. Moves it into the versions area and returns
// its new path, or removes it and returns nothing when its bytes are those
// now at `stored`; a symbolic link at `earlier` is removed, never kept nor
// read. The kept file and its folders are durable on success.
Result<std::optional<std::filesystem::path>> keep_replaced_file(const FileOps& ops,
                                                                const std::filesystem::path& folder,
                                                                const std::filesystem::path& stored,
                                                                const std::filesystem::path& earlier,
                                                                std::int64_t now_seconds);

// Moves the file at `stored` (below `folder`), which its item's catalogue
// row no longer names (the item was stored again under another name or in
// another month), into the versions area under its own name, whatever its
// bytes: the person may know it by that name. Returns its new path, or
// nothing when no file is there (kept already). The move is durable on
// success: the file is at one of its two names after a power cut.
Result<std::optional<std::filesystem::path>> keep_superseded_file(const FileOps& ops,
                                                                  const std::filesystem::path& folder,
                                                                  const std::filesystem::path& stored,
                                                                  std::int64_t now_seconds);

// For a file system that cannot swap two names: copies the file at `stored`
// into the versions area before `incoming` replaces it, unless their bytes
// are the same, or `stored` is a symbolic link. Returns the copy's path, or
// nothing.
Result<std::optional<std::filesystem::path>> copy_before_replacing(const FileOps& ops,
                                                                   const std::filesystem::path& folder,
                                                                   const std::filesystem::path& stored,
                                                                   const std::filesystem::path& incoming,
                                                                   std::int64_t now_seconds);

// Removes the kept versions replaced more than 30 days before `now_seconds`
// and the folders left empty; returns how many went. Never fails: what
// cannot be listed or removed stays.
std::size_t expire_replaced_versions(const std::filesystem::path& folder, std::int64_t now_seconds);

// The number of versions kept in the backup folder.
std::size_t count_replaced_versions(const std::filesystem::path& folder);

// Every kept version of the backup folder, in no order: the regular files
// with a version's name below the versions area (never a link, nothing
// outside it). Empty when the area cannot be listed.
std::vector<KeptVersion> list_replaced_versions(const std::filesystem::path& folder);

// What `versions` hold at `now_seconds`.
KeptRoom kept_room(const std::vector<KeptVersion>& versions, std::int64_t now_seconds);

// `room` in words for the log: how many versions, their bytes, those that may
// yield, and when the next one may.
std::string kept_room_text(const KeptRoom& room);

// The versions that yield `needed` bytes at `now_seconds`: only those
// replaced more than replaced_protected_time before and giving back some
// room, oldest first (by when they were replaced), only as many as needed. Absent when all of those
// together cannot make the room: then none yields.
std::optional<std::vector<KeptVersion>> versions_to_yield(std::vector<KeptVersion> versions, std::uint64_t needed,
                                                          std::int64_t now_seconds);

// Removes `chosen` (from versions_to_yield) and the folders they leave empty,
// logs and counts each one in `tally` (none when null); returns the bytes
// freed. Never fails: a version that cannot be removed stays and frees
// nothing. Under the commit lock.
std::uint64_t yield_versions(const std::filesystem::path& folder, const std::vector<KeptVersion>& chosen,
                             YieldTally* tally);

}  // namespace vantrel::store

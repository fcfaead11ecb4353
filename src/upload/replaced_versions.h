// The versions area: when a re-sent item replaces one of its stored files
// with different bytes, or is stored under another name or in another month,
// the earlier file is kept for 30 days in the hidden folder ".replaced" of
// the backup folder, under the same kind and month folders, named
// "<stem>.replaced-<UTC time>[-n]<extension>" so that several versions of one
// file coexist. Same bytes under the same name keep nothing. Failures are result
// values (the earlier file then stays where it was); any thread, under the
// commit lock while the service runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "upload/file_ops.h"

namespace vantrel::upload {

inline constexpr std::chrono::seconds replaced_keep_time = std::chrono::days{30};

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

// The versions area of a backup folder.
std::filesystem::path replaced_dir(const std::filesystem::path& folder);

}  // namespace vantrel::upload

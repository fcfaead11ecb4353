/*
 * Keeps the earlier contents of stored files in a versions area that mirrors the backup folder,
 * with the time of replacement written into the file name, and later gives that room back. The
 * keep functions get a free name from free_version_path, move or copy the file there and sync what
 * must last. Removal comes by age, in expire_replaced_versions, or for space:
 * list_replaced_versions supplies the entries, versions_to_yield picks among them and
 * yield_versions deletes the picked ones. Both ways rely on the time in the name, and both end by
 * dropping the hash rows of what they removed.
 */
#include "store/replaced_versions.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <vector>

#include "catalogue/database.h"
#include "catalogue/file_hashes.h"
#include "catalogue/layout.h"
#include "catalogue/stored_links.h"
#include "common/utc_time.h"
#include "logging/log.h"
#include "platform/backup_folder_handle.h"
#include "platform/directories.h"

namespace vantrel::store {

namespace {

namespace fs = std::filesystem;
using logging::Target;

constexpr std::string_view version_marker = ".replaced-";
constexpr std::string_view version_time_layout = "%Y%m%dT%H%M%SZ";
constexpr std::size_t time_text_length = 16;  // 20261215T130501Z
constexpr int max_name_attempts = 1000;

// True when the two regular files hold the same bytes.
Result<bool> same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const auto size_a = fs::file_size(a, ec);
    if (ec) return Error{"cannot read the size of " + a.string() + ": " + ec.message(), ec.value()};
    const auto size_b = fs::file_size(b, ec);
    if (ec) return Error{"cannot read the size of " + b.string() + ": " + ec.message(), ec.value()};
    // Different sizes settle the question without reading either file.
    if (size_a != size_b) return false;
    std::ifstream in_a(a, std::ios::binary);
    std::ifstream in_b(b, std::ios::binary);
    // When `a` did open, `b` is the one to name in the message.
    if (!in_a || !in_b) return Error{"cannot open " + (in_a ? b : a).string() + " to compare it"};
    std::array<char, 64 * 1024> piece_a{};
    std::array<char, 64 * 1024> piece_b{};
    // Reads in pieces of 64 KiB: 150000 bytes go as 65536, 65536 and 18928. The size was taken
    // beforehand, so a file that shrinks meanwhile gives a short read and thus an error, not a
    // false "same".
    for (std::uintmax_t left = size_a; left > 0;) {
        const auto count = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, piece_a.size()));
        if (!in_a.read(piece_a.data(), count) || !in_b.read(piece_b.data(), count)) {
            return Error{"cannot read " + a.string() + " or " + b.string() + " to compare them"};
        }
        if (!std::equal(piece_a.begin(), piece_a.begin() + count, piece_b.begin())) return false;
        left -= static_cast<std::uintmax_t>(count);
    }
    return true;
}

// The room that removing the regular file at `path` gives back: its allocated
// blocks, nothing while another name holds it; absent for anything but a
// regular file.
std::optional<std::uint64_t> room_of(const fs::path& path) {
    struct stat info {};
    // lstat looks at the name itself, so a symbolic link counts as something other than a regular
    // file, whatever it points at.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // Another hard link keeps the blocks allocated, so removing this name frees nothing.
    if (info.st_nlink > 1) return 0;
    // st_blocks counts units of 512 bytes, whatever the file system's own block size. A file of
    // 5000 bytes in two blocks of 4096 has 16 units, which gives 8192.
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// Removes the folders below the versions area that `removed` leaves empty,
// deepest first; a folder that still holds something ends the walk.
void remove_empty_folders_above(const fs::path& area, const fs::path& removed) {
    // The area itself is never removed, as the walk stops on reaching it. fs::remove deletes a
    // folder only when it is empty, so no separate check is needed.
    for (fs::path dir = removed.parent_path(); dir != area && dir.has_parent_path(); dir = dir.parent_path()) {
        std::error_code not_empty;
        if (!fs::remove(dir, not_empty)) return;
    }
}

bool something_at(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link that points nowhere still takes up its name.
    // A name that cannot be examined counts as taken too.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A free name in the versions area for the file at `stored`, its folders made
// and, when new, made durable.
Result<fs::path> free_version_path(const FileOps& ops, const fs::path& folder, const fs::path& stored,
                                   std::int64_t now_seconds) {
    // The version's folder repeats the file's path below the backup folder: "<folder>/a/b/x.jpg"
    // gets its versions in "<area>/a/b". The comparison is by text alone, so `stored` and `folder`
    // must be spelled from the same root.
    const fs::path relative = stored.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") {
        return Error{stored.string() + " does not lie in the backup folder"};
    }
    const fs::path parent = catalogue::replaced_dir(folder) / relative.parent_path();
    auto made = make_folders_beneath(ops, folder, parent.lexically_relative(folder));
    if (!made) return made.error().with_context("cannot make the folder " + parent.string());
    if (*made) {
        // A new folder is an entry in its parent, so the parent is what gets synced. `made` does
        // not tell how many levels are new, hence the walk up to the backup folder. A sync that
        // fails here does not stop the version from being kept.
        for (fs::path dir = parent; dir != folder && dir.has_parent_path(); dir = dir.parent_path()) {
            (void)ops.sync_directory(dir.parent_path());
        }
    }
    const std::string name = relative.filename().string();
    // The name is found free but not reserved. Callers that could arrive at the same name must not
    // run at once, since a rename onto it would replace the other's version.
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        fs::path candidate = parent / replaced_version_name(name, now_seconds, attempt);
        if (!something_at(candidate)) return candidate;
    }
    return Error{"no free name for a version of " + stored.string()};
}

}  // namespace

// Attempt 0 adds no number. "x.jpg" at attempt 2 becomes "x.replaced-20261215T130501Z-2.jpg": the
// extension stays last, and replaced_at_of can still read the time.
std::string replaced_version_name(std::string_view name, std::int64_t replaced_at, int attempt) {
    std::string tail(version_marker);
    tail += format_utc_time(replaced_at, version_time_layout);
    if (attempt > 0) {
        // Appended piece by piece: GCC 12's -Wrestrict misreads "-" + std::string at -O3.
        tail += '-';
        tail += std::to_string(attempt);
    }
    const std::size_t dot = name.rfind('.');
    // A name with no dot, or with its only dot in front, has no extension to preserve, so the tail
    // goes at the very end.
    if (dot == std::string_view::npos || dot == 0) return std::string(name) + tail;
    return std::string(name.substr(0, dot)) + tail + std::string(name.substr(dot));
}

std::optional<std::int64_t> replaced_at_of(std::string_view name) {
    // The last marker counts, because the original name may contain one itself; the stamp added by
    // replaced_version_name comes after it.
    const std::size_t marker = name.rfind(version_marker);
    if (marker == std::string_view::npos) return std::nullopt;
    // The fixed length cuts off a "-2" and the extension behind the stamp. The marker was found
    // whole, so the start position is within the name; a shorter rest is caught by the next check.
    const std::string_view stamp = name.substr(marker + version_marker.size(), time_text_length);
    if (stamp.size() != time_text_length) return std::nullopt;
    return parse_utc_time(stamp, version_time_layout);
}

// Called once the new file stands at `stored` and the old one at `earlier`. On success `earlier`
// is gone whichever way it went: removed as a link, removed as a duplicate, or moved into the
// versions area. Only the last returns a path; an empty optional means that nothing was kept, not
// that something failed.
Result<std::optional<fs::path>> keep_replaced_file(const FileOps& ops, const fs::path& folder, const fs::path& stored,
                                                   const fs::path& earlier, std::int64_t now_seconds) {
    // A link that stood where the item's file was is no stored file: nothing
    // is read through it or kept of it, and what it points at stays alone.
    if (fs::is_symlink(earlier)) {
        catalogue::warn_stored_link(Target::server, earlier);
        if (auto removed = ops.remove(earlier); !removed) return removed.error();
        return std::optional<fs::path>();
    }
    auto same = same_bytes(earlier, stored);
    if (!same) return same.error();
    if (*same) {
        logging::debug(Target::server, "替换前后内容相同，不保留旧版本: {}", platform::shown_path(stored).string());
        if (auto removed = ops.remove(earlier); !removed) return removed.error();
        return std::optional<fs::path>();
    }
    auto target = free_version_path(ops, folder, stored, now_seconds);
    if (!target) return target.error();
    // A move needs no extra room for the contents, and the old bytes exist under one name or the
    // other throughout.
    if (auto moved = ops.rename(earlier, *target); !moved) return moved.error();
    if (auto synced = ops.sync_directory(target->parent_path()); !synced) return synced.error();
    logging::info(Target::server, "已保留被替换的原件: {} -> {}", platform::shown_path(stored).string(),
                  platform::shown_path(*target).string());
    return std::optional<fs::path>(*target);
}

Result<std::optional<fs::path>> keep_superseded_file(const FileOps& ops, const fs::path& folder, const fs::path& stored,
                                                     std::int64_t now_seconds) {
    // An absent file is a success with nothing kept, so that going through the same list again
    // after an interruption passes over files already moved.
    if (!something_at(stored)) return std::optional<fs::path>();
    auto target = free_version_path(ops, folder, stored, now_seconds);
    if (!target) return target.error();
    if (auto moved = ops.rename(stored, *target); !moved) return moved.error();
    // Both folders: the name left behind would otherwise be a file that no
    // row names after a power cut, which a rebuild takes for another item.
    const Status synced = sync_together({[&] { return ops.sync_directory(target->parent_path()); },
                                         [&] { return ops.sync_directory(stored.parent_path()); }});
    if (!synced) return synced.error();
    logging::info(Target::server, "已保留被替换的原件: {} -> {}", stored.string(), target->string());
    return std::optional<fs::path>(*target);
}

// For a replacement that will overwrite `stored` itself: the item's file must stay in place until
// then, so its contents are copied instead of moved. The caller may replace it only after this has
// succeeded.
Result<std::optional<fs::path>> copy_before_replacing(const FileOps& ops, const fs::path& folder,
                                                      const fs::path& stored, const fs::path& incoming,
                                                      std::int64_t now_seconds) {
    if (fs::is_symlink(stored)) return std::optional<fs::path>();  // no stored file: nothing to keep
    auto same = same_bytes(stored, incoming);
    if (!same) return same.error();
    // Replacing a file with identical bytes loses nothing, so no version is made.
    if (*same) return std::optional<fs::path>();
    auto target = free_version_path(ops, folder, stored, now_seconds);
    if (!target) return target.error();
    if (auto copied = platform::copy_file(stored, *target); !copied) return copied.error();
    // First the copy's bytes, then the folder entry that names it. Success is returned only after
    // both, as the original may be overwritten right afterwards.
    if (auto synced = ops.sync_file(*target); !synced) return synced.error();
    if (auto synced = ops.sync_directory(target->parent_path()); !synced) return synced.error();
    logging::info(Target::server, "已保留被替换的原件: {} -> {}", platform::shown_path(stored).string(),
                  platform::shown_path(*target).string());
    return std::optional<fs::path>(*target);
}

namespace {

// The hash rows of removed versions go with them, so that a version kept
// later under the same name never meets another file's hash.
void forget_hashes_of(const fs::path& folder, const std::vector<fs::path>& removed) {
    if (removed.empty()) return;
    // One result collects the first failure of opening, beginning, deleting or committing. It is
    // only logged, since the files are already gone and the caller's count stands regardless.
    Status forgotten;
    auto connection = catalogue::open_conn(catalogue::catalogue_path(folder));
    if (!connection) {
        forgotten = connection.error();
    } else if (auto transaction = catalogue::Transaction::begin(*connection); !transaction) {
        forgotten = transaction.error();
    } else {
        // One transaction covers all rows; the first failure ends the loop and skips the commit.
        for (const auto& path : removed) {
            // Hash rows are keyed by the path below the backup folder, written with forward
            // slashes.
            forgotten = catalogue::forget_file_hash(*connection, path.lexically_relative(folder).generic_string());
            if (!forgotten) break;
        }
        if (forgotten) forgotten = transaction->commit();
    }
    if (!forgotten) logging::warn(Target::server, "删除旧版本的校验值失败: {}", forgotten.error().message);
}

}  // namespace

std::size_t expire_replaced_versions(const fs::path& folder, std::int64_t now_seconds) {
    const fs::path area = catalogue::replaced_dir(folder);
    std::vector<fs::path> removed;
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(area, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        // is_directory follows links, so a link to a folder has to be excluded here; otherwise it
        // would be listed among the folders to clear away.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            // Folders are only noted during the walk and removed after it, so that none disappears
            // under the iterator.
            folders.push_back(it->path());
            continue;
        }
        const auto replaced_at = replaced_at_of(it->path().filename().string());
        // A name without a readable stamp is left alone however old the file is. A version exactly
        // keep_time old still stays, and a stamp in the future gives a negative age, which stays
        // as well.
        if (!replaced_at || now_seconds - *replaced_at <= std::chrono::seconds(catalogue::keep_time).count()) continue;
        if (fs::remove(it->path(), ignored)) {
            removed.push_back(it->path());
            logging::info(Target::server, "已删除保留期满的旧版本: {}", platform::shown_path(it->path()).string());
        }
    }
    // Deepest first, so that a month folder goes before its kind folder.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
    // A parent's path is shorter than that of a folder inside it, so sorting by length is enough.
    // By the time a parent is looked at, its emptied subfolders are already gone.
    for (const auto& dir : folders) {
        std::error_code ignored;
        if (fs::is_empty(dir, ignored) && !ignored) fs::remove(dir, ignored);
    }
    forget_hashes_of(folder, removed);
    return removed.size();
}

std::size_t count_replaced_versions(const fs::path& folder) {
    // When the walk fails, the count so far is returned; an area that does not exist gives 0.
    std::size_t count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(catalogue::replaced_dir(folder), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && replaced_at_of(it->path().filename().string())) ++count;
    }
    return count;
}

void YieldTally::count_yielded() {
    std::lock_guard lock(mutex_);
    ++figures_.yielded;
}

void YieldTally::count_refusal(std::int64_t at) {
    std::lock_guard lock(mutex_);
    // Only the latest refusal is remembered; count_room_found clears it again.
    figures_.refused_at = at;
}

void YieldTally::count_room_found() {
    std::lock_guard lock(mutex_);
    figures_.refused_at.reset();
}

YieldTally::Figures YieldTally::figures() const {
    std::lock_guard lock(mutex_);
    // A copy made under the lock, so its two figures belong to the same moment.
    return figures_;
}

std::vector<KeptVersion> list_replaced_versions(const fs::path& folder) {
    std::vector<KeptVersion> versions;
    const fs::path area = catalogue::replaced_dir(folder);
    std::error_code ec;
    // The area itself must be a folder, not a link that leads elsewhere; the
    // walk below does not follow links either.
    if (fs::symlink_status(area, ec).type() != fs::file_type::directory) return versions;
    for (fs::recursive_directory_iterator it(area, ec), end; !ec && it != end; it.increment(ec)) {
        const auto replaced_at = replaced_at_of(it->path().filename().string());
        if (!replaced_at) continue;
        const auto bytes = room_of(it->path());
        // Links and folders drop out here even when their names carry a stamp. A file with a
        // second hard link stays in the list with 0 bytes.
        if (!bytes) continue;
        versions.push_back(KeptVersion{it->path(), *replaced_at, *bytes});
    }
    return versions;
}

KeptRoom kept_room(const std::vector<KeptVersion>& versions, std::int64_t now_seconds) {
    KeptRoom room;
    room.count = versions.size();
    for (const auto& version : versions) {
        room.bytes += version.bytes;
        const std::int64_t yields_at = version.replaced_at + replaced_protected_time.count();
        // The same limit as in versions_to_yield: with a protected time of P seconds, a version
        // replaced at 1000 is still protected at 1000 + P and can go from 1001 + P. If the two
        // differed, the room reported would not be the room that can be had.
        if (now_seconds > yields_at) {
            room.yieldable_bytes += version.bytes;
        } else if (!room.next_yield_at || yields_at < *room.next_yield_at) {
            // Ends as the earliest moment at which a version still protected now reaches its
            // limit.
            room.next_yield_at = yields_at;
        }
    }
    return room;
}

std::string kept_room_text(const KeptRoom& room) {
    std::string text = std::to_string(room.count) + " 个旧版本共占 " + std::to_string(room.bytes) + " 字节，可让出 " +
                       std::to_string(room.yieldable_bytes) + " 字节";
    if (room.next_yield_at) text += "，下一个可让出于 " + format_utc_time(*room.next_yield_at, readable_utc_layout);
    return text;
}

std::optional<std::vector<KeptVersion>> versions_to_yield(std::vector<KeptVersion> versions, std::uint64_t needed,
                                                          std::int64_t now_seconds) {
    // One that gives back no room (empty, or held by another name too) is
    // not removed for nothing.
    std::erase_if(versions, [now_seconds](const KeptVersion& version) {
        return now_seconds - version.replaced_at <= replaced_protected_time.count() || version.bytes == 0;
    });
    // Oldest first; the path orders versions replaced in the same second.
    std::sort(versions.begin(), versions.end(), [](const KeptVersion& a, const KeptVersion& b) {
        return a.replaced_at != b.replaced_at ? a.replaced_at < b.replaced_at : a.path < b.path;
    });
    // Takes versions from the oldest on until the sum suffices, without looking for a closer fit.
    // With sizes 60, 30 and 50, a need of 80 takes the first two and frees 90; a need of 100 takes
    // all three and frees 140.
    std::vector<KeptVersion> chosen;
    std::uint64_t freed = 0;
    for (auto& version : versions) {
        if (freed >= needed) break;
        freed += version.bytes;
        chosen.push_back(std::move(version));
    }
    // All or nothing: when even every candidate together falls short, none is offered, so no
    // version is given up for a need that stays unmet. A need of 0 gives an empty list instead of
    // an absent one.
    if (freed < needed) return std::nullopt;
    return chosen;
}

// The return value counts only files that were really removed, at their listed sizes. It can be
// lower than what versions_to_yield added up, so a caller has to compare it with the need.
std::uint64_t yield_versions(const fs::path& folder, const std::vector<KeptVersion>& chosen, YieldTally* tally) {
    const fs::path area = catalogue::replaced_dir(folder);
    std::uint64_t freed = 0;
    std::vector<fs::path> removed;
    for (const auto& version : chosen) {
        // Only what lies in the versions area and is still a regular file.
        const fs::path relative = version.path.lexically_relative(area);
        // Looked at again because the list may be out of date by now. Only an absent result from
        // room_of refuses the file; a size of 0 does not.
        if (relative.empty() || *relative.begin() == ".." || !room_of(version.path)) continue;
        std::error_code ec;
        if (!fs::remove(version.path, ec)) {
            logging::warn(Target::server, "无法删除旧版本以腾出空间: {}: {}", platform::shown_path(version.path).string(),
                          ec.message());
            // One file that cannot be removed does not keep the others from being tried.
            continue;
        }
        freed += version.bytes;
        removed.push_back(version.path);
        if (tally) tally->count_yielded();
        logging::info(Target::server, "已让出保留的旧版本以腾出空间: {}（替换于 {}，{} 字节）",
                      platform::shown_path(version.path).string(),
                      format_utc_time(version.replaced_at, readable_utc_layout), version.bytes);
        // Folders can go at once here, since no directory walk is under way.
        remove_empty_folders_above(area, version.path);
    }
    forget_hashes_of(folder, removed);
    return freed;
}

}  // namespace vantrel::store

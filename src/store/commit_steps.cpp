/*
 * Carries a complete item's parts from staging into their month folders, and then either reverses
 * that or finishes it. perform records in each Move what happened to it, and undo, hash_follows_of
 * and clean_up_committed choose their steps by those marks, so they need the same vector that
 * perform filled. undo belongs before the catalogue row is written and clean_up_committed after
 * it, because the clean-up takes away the old files that undo would swap back. Hash rows travel
 * separately, as an ordered list of steps applied in the caller's transaction or in one of their
 * own.
 */
#include "store/commit_steps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <functional>
#include <limits>

#include "catalogue/file_hashes.h"
#include "catalogue/layout.h"
#include "logging/log.h"
#include "platform/backup_folder_handle.h"
#include "store/replaced_versions.h"

namespace vantrel::store {

namespace fs = std::filesystem;
using logging::Target;

namespace {

// These codes are taken to mean that an atomic exchange is not available here, and only they lead
// perform to its copy and rename. Another error, EIO for example, ends the move.
bool exchange_unsupported(const Error& error) {
    return error.code == EINVAL || error.code == ENOTSUP || error.code == EOPNOTSUPP || error.code == ENOSYS;
}

}  // namespace

fs::path kind_dir(const fs::path& folder, PartKind kind) {
    return kind == PartKind::Compressed ? catalogue::compressed_dir(folder) : catalogue::origin_dir(folder);
}

// Looks at the link itself, so a dangling symlink counts as something. Only a clear "not found"
// gives false; a failed look, such as a denied permission, gives true, and free_name then passes
// over that name.
bool something_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A symlink gives its own inode, not its target's. Inode numbers are unique only within one file
// system, so compare results only for paths on the same one.
std::uint64_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}

Status perform(const FileOps& ops, const fs::path& folder, Move& move) {
    // The swap leaves the old file at move.source, inside staging, and the destination name never
    // stands empty. Swapping again restores both, which is what undo relies on.
    if (move.replacing) {
        auto swapped = ops.exchange(move.source, move.destination);
        if (swapped) {
            move.exchanged = true;
            move.done = true;
            return {};
        }
        if (!exchange_unsupported(swapped.error())) return swapped;
        // Without atomic exchange the own old file can only be replaced: a
        // copy of it goes to the versions area first.
        auto copied = copy_before_replacing(ops, folder, move.destination, move.source, catalogue::now_unix_seconds());
        if (!copied) return copied.error().with_context("cannot keep the replaced " + move.destination.string());
        // An empty optional is a success without a copy: hash_follows_of then adds no copied row,
        // and clean_up_committed counts no original for this move.
        move.copy_kept = copied->has_value();
        move.kept_copy = *copied;
    }
    // Reached by a part with nothing to replace and by the fallback above. In the fallback the old
    // file loses its name here, and exchanged stays false, which tells undo that there is nothing
    // to swap back.
    auto renamed = ops.rename(move.source, move.destination);
    if (renamed) move.done = true;
    return renamed;
}

// One failed step does not stop the older moves from being tried. A move that was put back has
// done cleared, so a second call does not move it again.
bool undo(const FileOps& ops, std::vector<Move>& moves) {
    bool all_back = true;
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        if (!it->done) continue;
        // The own older file was replaced where the file system cannot swap:
        // the new file stays, so the item's row keeps naming a file.
        if (it->replacing && !it->exchanged) continue;
        // A swap is its own inverse, so the same call with the same arguments puts the old file
        // back. After a plain move nothing lies at source, so the file is renamed the other way.
        const Status back = it->exchanged ? ops.exchange(it->source, it->destination)
                                          : ops.rename(it->destination, it->source);
        if (back) {
            it->done = false;
        } else {
            all_back = false;
        }
    }
    return all_back;
}

// Takes file_date as whole decimal seconds: "+90" and "90" give the same time, while "", "+", "-5"
// and "12.5" are logged at debug level and leave the files' times as they are.
void set_file_times(const FileOps& ops, const std::string& id, const std::optional<std::string>& file_date,
                    const std::vector<Move>& moves) {
    if (!file_date) {
        logging::debug(Target::server, "无 file_date，跳过设置文件时间: id={}", id);
        return;
    }
    std::string_view digits = *file_date;
    // std::from_chars accepts no plus sign, so one is taken off first; "++5" still fails.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // from_chars stops at the first character that is no digit and reports no error: "12x" gives
    // 12 with end at the x, so end has to be compared too. A number too large for 64 bits shows in
    // ec.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        logging::debug(Target::server, "file_date 解析失败，跳过设置文件时间: id={}, file_date={}", id, *file_date);
        return;
    }
    logging::debug(Target::server, "开始设置文件时间: id={}, file_date={} ({}), moved_files={}", id, seconds,
                   *file_date, moves.size());
    // These feed the closing log line only. A file whose time cannot be set is warned about, and
    // the loop goes on to the next.
    int succeeded = 0;
    int failed = 0;
    for (const auto& move : moves) {
        const std::string path = platform::shown_path(move.destination).string();
        logging::debug(Target::server, "set_file_times: path=\"{}\"", path);
        // Beyond the platform's time range the date cannot become a file time.
        const Status set = seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? Status(Error{"file date beyond the range of file times", EOVERFLOW})
                               : ops.set_modified_time(move.destination, static_cast<std::int64_t>(seconds));
        if (set) logging::debug(Target::server, "set_modified 成功: path=\"{}\"", path);
        // The creation-time attribute step exists only on macOS; here it counts as done.
        if (!set) {
            logging::warn(Target::server, "设置文件时间失败（不影响上传）: path={}, err={}", path, set.error().message);
            ++failed;
        } else {
            logging::debug(Target::server, "文件时间设置成功: {}", path);
            ++succeeded;
        }
    }
    logging::info(Target::server, "文件时间设置完成: id={}, 成功={}, 失败={}", id, succeeded, failed);
}

Status sync_moves(const FileOps& ops, const std::vector<Move>& moves, const std::vector<fs::path>& new_parents) {
    // A new month folder's own entry lies in its parent, so the parents are in the list from the
    // start; the loop then adds each destination folder once, even when several parts share it.
    std::vector<fs::path> folders = new_parents;
    for (const auto& move : moves) {
        const fs::path folder = move.destination.parent_path();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    std::vector<std::function<Status()>> syncs;
    // Each closure refers to an element of folders, so the vector must be complete before the
    // first one is made and stay unchanged until sync_together has returned.
    for (const auto& folder : folders) syncs.emplace_back([&ops, &folder] { return ops.sync_directory(folder); });
    return sync_together(syncs);
}

catalogue::FileRecord record_of(const CommitJournal& journal) {
    // Indexed by the value of PartKind, so the kinds must keep the values 0 to 2. A kind without a
    // move stays empty and gives the row no name.
    std::optional<std::string> names[3];
    for (const auto& move : journal.moves) names[static_cast<int>(move.kind)] = move.final_name;
    // The braces fill FileRecord by position, so this order must follow its fields. An absent
    // video time is written as the text "-1", not as null.
    return {journal.id, journal.origin_type, names[static_cast<int>(PartKind::Image)],
            names[static_cast<int>(PartKind::Video)], journal.video_time.value_or("-1"),
            names[static_cast<int>(PartKind::Compressed)], journal.file_date, journal.subdir};
}

fs::path superseded_path(const fs::path& folder, const JournalSuperseded& file) {
    return kind_dir(folder, file.kind) / file.subdir / file.name;
}

// A file that cannot be kept is logged and the others still get their turn; the false result is
// what makes clean_up_committed leave the journal.
bool keep_superseded(const FileOps& ops, const fs::path& folder, const std::vector<JournalSuperseded>& superseded,
                     std::size_t* originals_kept, std::vector<HashFollow>* follows) {
    bool all_kept = true;
    for (const auto& file : superseded) {
        const fs::path path = superseded_path(folder, file);
        auto kept = keep_superseded_file(ops, folder, path, catalogue::now_unix_seconds());
        if (!kept) {
            logging::error(Target::server, "保留被替换的原件失败: {}: {}", path.string(), kept.error().message);
            all_kept = false;
            continue;
        }
        // Only a file that got a new place has a path here. With an empty optional no hash row
        // follows and no original is counted.
        if (follows && kept->has_value()) follows->push_back({place_below(folder, path), place_below(folder, **kept)});
        if (originals_kept && kept->has_value() && file.kind != PartKind::Compressed) ++*originals_kept;
    }
    return all_kept;
}

// Works on the text of the paths alone, so both must spell the folder the same way: below /b,
// /b/origin/x gives "origin/x", but /c/x gives "../c/x", which matches no row.
std::string place_below(const fs::path& folder, const fs::path& path) {
    return path.lexically_relative(folder).generic_string();
}

std::vector<HashFollow> hash_follows_of(const fs::path& folder, const std::vector<Move>& moves) {
    // A place no stored file can have, for the swap's middle step.
    constexpr std::string_view swapping = "\x01swapping";
    std::vector<HashFollow> follows;
    for (const auto& move : moves) {
        const std::string source = place_below(folder, move.source);
        const std::string destination = place_below(folder, move.destination);
        // Two rows trade places in three steps. With the new file's row at S and the old file's at
        // D, S goes to the spare place, D goes to S, and the spare one goes to D. Moved straight
        // to D, the new row would meet the old one still there.
        if (move.exchanged) {
            follows.push_back({source, std::string(swapping)});
            follows.push_back({destination, source});
            follows.push_back({std::string(swapping), destination});
            continue;
        }
        // The copy has to come before the move below: until then the destination's row still
        // describes the old file, whose bytes the kept copy holds.
        if (move.kept_copy) follows.push_back({destination, place_below(folder, *move.kept_copy), true});
        follows.push_back({source, destination});
    }
    return follows;
}

// Stops at the first failure. The steps before it are already made in the transaction, so the
// caller must not commit after an error.
Status apply_hash_follows(catalogue::Connection& connection, const std::vector<HashFollow>& follows) {
    for (const auto& follow : follows) {
        const Status applied = follow.to.empty() ? catalogue::forget_file_hash(connection, follow.from)
                               : follow.copy     ? catalogue::copy_file_hash(connection, follow.from, follow.to)
                                                 : catalogue::move_file_hash(connection, follow.from, follow.to);
        if (!applied) return applied;
    }
    return {};
}

void record_hash_follows(catalogue::Connection& connection, const std::vector<HashFollow>& follows) {
    if (follows.empty()) return;
    Status recorded;
    // The commit is reached only when every step worked; a failure to begin, to apply or to commit
    // ends in the same warning.
    if (auto transaction = catalogue::Transaction::begin(connection); !transaction) {
        recorded = transaction.error();
    } else if (recorded = apply_hash_follows(connection, follows); recorded) {
        recorded = transaction->commit();
    }
    if (!recorded) logging::warn(Target::server, "记录保留版本的校验值失败: {}", recorded.error().message);
}

bool clean_up_committed(const FileOps& ops, const fs::path& folder, const fs::path& item_dir,
                        const std::vector<Move>& moves, const std::vector<JournalSuperseded>& superseded,
                        std::vector<HashFollow>& follows) {
    std::size_t originals_kept = 0;
    bool all_kept = keep_superseded(ops, folder, superseded, &originals_kept, &follows);
    for (const auto& move : moves) {
        // Expects a commit whose moves all succeeded.
        assert(move.done);
        if (move.copy_kept && move.kind != PartKind::Compressed) ++originals_kept;
        if (!move.exchanged) continue;
        // After the swap the names are crossed: move.source holds the old file and
        // move.destination the new one. The old file's hash row lies at source as well, put there
        // by the swap steps of hash_follows_of, and leaves from there.
        auto kept = keep_replaced_file(ops, folder, move.destination, move.source, catalogue::now_unix_seconds());
        if (!kept) {
            logging::error(Target::server, "保留被替换的原件失败: {}: {}", platform::shown_path(move.destination).string(),
                           kept.error().message);
            all_kept = false;
            continue;
        }
        // The earlier file went to the versions area, or was the same bytes and went.
        follows.push_back({place_below(folder, move.source),
                           kept->has_value() ? place_below(folder, **kept) : std::string()});
        if (kept->has_value() && move.kind != PartKind::Compressed) ++originals_kept;
    }
    // The journal goes first because fs::remove takes only an empty folder, unlike remove_all.
    // Anything else still staged there makes that call fail, and the folder stays.
    if (all_kept) {
        (void)ops.remove(item_dir / std::string(journal_file_name));
        std::error_code ignored;
        fs::remove(item_dir, ignored);
    }
    // Tells whether an original was kept, not whether the clean-up was complete: it can be true
    // while another file's failure left the journal in place.
    return originals_kept > 0;
}

}  // namespace vantrel::store

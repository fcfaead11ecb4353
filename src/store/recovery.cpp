// A journal's states at a start: the commit it describes was recorded
// already (the journal outlived it), or every move reached its final name
// (the commit is finished: row written, earlier files kept, journal gone),
// or not (every move is put back, then the journal goes). A journal that
// cannot be acted on whole stays for the next start.
#include "store/recovery.h"

#include <algorithm>
#include <vector>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "logging/log.h"
#include "store/commit_journal.h"
#include "store/commit_steps.h"

namespace vantrel::store {

namespace {

using logging::Target;
namespace fs = std::filesystem;
using catalogue::StoredNames;

// True when the move of an interrupted commit reached its final name.
bool reached_final_name(const Move& move, std::uint64_t staged_inode) {
    if (!something_at(move.destination)) return false;
    if (!something_at(move.source)) return true;
    // Both names exist before and after a swap with the item's own older
    // file; the staged file's inode tells which side it is on.
    return move.replacing && inode_of(move.destination) == staged_inode;
}

// True when the catalogue already holds the row that the journal describes:
// the commit was recorded before the crash.
bool recorded_already(catalogue::Connection& connection, const CommitJournal& journal) {
    auto stored = catalogue::read_stored_names(connection, journal.id);
    if (!stored || !*stored) return false;
    const StoredNames& own = **stored;
    if (own.subdir != journal.subdir) return false;
    std::optional<std::string> names[3];
    for (const auto& move : journal.moves) names[static_cast<int>(move.kind)] = move.final_name;
    return own.image_path == names[0] && own.video_path == names[1] && own.compressed == names[2];
}

// True while the item's staging row is there: the commit's transaction, which
// drops it, has not happened, and the hash rows still name the staged places.
bool hashes_still_staged(catalogue::Connection& connection, const std::string& id) {
    auto row = catalogue::read_staging_row(connection, id);
    return !row || row->has_value();
}

void finish_interrupted_commit(const FileOps& ops, const fs::path& folder, const fs::path& item_dir) {
    auto journal = read_journal(item_dir);
    if (!journal) {
        logging::error(Target::server, "读取提交日志失败: {}: {}", item_dir.string(), journal.error().message);
        return;
    }
    auto connection = catalogue::open_conn(catalogue::catalogue_path(folder));
    if (!connection) {
        logging::error(Target::server, "恢复中断的提交失败: id={}: {}", journal->id, connection.error().message);
        return;
    }
    std::vector<Move> moves;
    bool all_reached = true;
    std::vector<fs::path> month_folders;
    for (const auto& entry : journal->moves) {
        Move move;
        move.kind = entry.kind;
        move.staged_name = entry.staged_name;
        move.source = item_dir / entry.staged_name;
        move.final_name = entry.final_name;
        move.destination = kind_dir(folder, entry.kind) / journal->subdir / entry.final_name;
        move.replacing = entry.replacing;
        move.done = reached_final_name(move, entry.inode);
        move.exchanged = move.done && something_at(move.source);
        all_reached = all_reached && move.done;
        const fs::path month_parent = kind_dir(folder, entry.kind);
        if (std::find(month_folders.begin(), month_folders.end(), month_parent) == month_folders.end()) {
            month_folders.push_back(month_parent);
        }
        moves.push_back(std::move(move));
    }
    // A journal whose row is in the catalogue outlived a finished commit (its
    // deletion did not reach the disk). A part staged again since may stand
    // at a source name; the moved files are the committed item and stay. A
    // commit that only replaced the item's own files is judged by its swaps.
    const bool fresh_names = std::any_of(moves.begin(), moves.end(), [](const Move& m) { return !m.replacing; });
    if (fresh_names && recorded_already(*connection, *journal)) {
        // The earlier files that the row no longer names may not be kept yet.
        std::vector<HashFollow> kept;
        if (keep_superseded(ops, folder, journal->superseded, nullptr, &kept)) {
            (void)ops.remove(item_dir / std::string(journal_file_name));
        }
        record_hash_follows(*connection, kept);
        return;
    }
    if (all_reached) {
        set_file_times(ops, journal->id, journal->file_date, moves);
        Status recorded = sync_moves(ops, moves, month_folders);
        if (recorded) {
            // The transaction that wrote the row also dropped the staging row
            // and moved the hash rows: moved again, a swap would swap back.
            const bool hashes_followed = !hashes_still_staged(*connection, journal->id);
            recorded = catalogue::record_committed_item(*connection, record_of(*journal), [&] {
                return hashes_followed ? Status() : apply_hash_follows(*connection, hash_follows_of(folder, moves));
            });
        }
        if (recorded) {
            std::vector<HashFollow> kept;
            (void)clean_up_committed(ops, folder, item_dir, moves, journal->superseded, kept);
            record_hash_follows(*connection, kept);
            logging::info(Target::server, "已完成中断的提交: id={}, subdir={}", journal->id, journal->subdir);
            return;
        }
        logging::error(Target::server, "中断的提交无法落表，撤回已移动的文件: id={}: {}", journal->id,
                       recorded.error().message);
    }
    const bool all_back = undo(ops, moves);
    for (const auto& move : moves) (void)ops.sync_directory(move.destination.parent_path());
    if (all_back) (void)ops.remove(item_dir / std::string(journal_file_name));
    logging::warn(Target::server, "已撤回中断的提交: id={}, subdir={}", journal->id, journal->subdir);
}

}  // namespace

void finish_interrupted_commits(const fs::path& folder, const FileOps& ops) {
    std::error_code ec;
    for (fs::directory_iterator items(catalogue::staging_dir(folder), ec), end;
         !ec && items != end; items.increment(ec)) {
        if (something_at(items->path() / std::string(journal_file_name))) {
            finish_interrupted_commit(ops, folder, items->path());
        }
    }
}

}  // namespace vantrel::store

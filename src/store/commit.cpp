// Item states and what a commit keeps true.
//
//   absent     no staging row, no catalogue row.
//   staged     a staging row; the parts named by it wait in the item's own
//              staging folder under their staged names. Not yet complete.
//   complete   only inside one commit_items call, under the commit lock:
//              the row holds every part its origin type requires.
//   stranded   complete, but a named part is missing from the staging folder,
//              a month folder cannot be made or a move failed: nothing is
//              moved (or every move is undone), the row and the staged files
//              stay, the upload that completed the item is answered with a
//              failure, and the next upload of a part of the item tries again.
//   committing complete, with a commit journal in the item's staging folder:
//              the parts are on their way to their month folders. Only a
//              crash leaves an item here; the next start finishes the commit
//              when every part reached its final name, and otherwise puts
//              the moved parts back.
//   committed  a catalogue row naming files in the month folders; no staging
//              row, no staging folder, no journal.
//
//   absent -> staged -> complete -> committing -> committed
//                                  \-> stranded -> staged ...
//   committed -> staged again when a part of the same id arrives.
//   Any state but committed -> absent at the next service start, after the
//   journal of a committing item was acted on.
//
// Invariants of a commit:
//   - every staged name begins with its part's tag and "_";
//   - a final name is used by no other item's catalogue row, in any month
//     and in any column, and a file in a month folder is replaced only when
//     the item's own row names it: every download by name finds the bytes of
//     the one item that stored it;
//   - the journal is durable before the first move, so a crash at any point
//     leaves every file in the month folders named by a catalogue row once
//     the next start has run;
//   - the moves happen only when every named part is present; a failed move,
//     sync or catalogue write puts every moved file back and restores what it
//     replaced, so no stored backup is lost by a failed commit;
//   - the catalogue row is written, and the staging row deleted, in one
//     transaction, and only after the moved files are durable (their bytes
//     since their uploads, their names by the month folders' syncs); only
//     then does the upload get its success reply;
//   - items that complete while the commit lock is held commit as one group
//     under the next holder: each keeps its own journal, moves and undo;
//     their journals are synced at once before any of them moves, and they
//     share the month folders' syncs and one catalogue transaction;
//   - an item's own earlier file that a commit replaced with other bytes, or
//     that its new row no longer names (the item came again under another
//     name or in another month), is kept in the versions area
//     (replaced_versions) before the journal goes, so neither a fault nor a
//     re-sent item loses a stored original, and no file is left in a month
//     folder that no row names.
#include "store/commit.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <set>
#include <utility>

#include "catalogue/layout.h"
#include "logging/log.h"
#include "platform/backup_folder_handle.h"
#include "store/commit_journal.h"
#include "store/commit_steps.h"
#include "store/staged_part.h"

namespace vantrel::store {

namespace {

using logging::Target;
namespace fs = std::filesystem;

constexpr std::size_t tag_length = 4;  // "img_", "vid_", "cmp_"
constexpr int max_name_suffix = 10000;

using catalogue::StagingRow;
using catalogue::StoredNames;

bool present(const std::optional<std::string>& column) { return column && !column->empty(); }

// The final name with a numeric suffix before its extension, the same suffix
// for every part of an item so that their stems still pair up.
std::string with_suffix(std::string_view name, int suffix) {
    if (suffix == 0) return std::string(name);
    const std::size_t dot = name.rfind('.');
    std::string tail = "_";
    tail += std::to_string(suffix);
    if (dot == std::string_view::npos || dot == 0) return std::string(name) + tail;
    return std::string(name.substr(0, dot)) + tail + std::string(name.substr(dot));
}

const std::optional<std::string>& own_name_of(const StoredNames& row, PartKind kind) {
    switch (kind) {
        case PartKind::Image: return row.image_path;
        case PartKind::Video: return row.video_path;
        case PartKind::Compressed: return row.compressed;
    }
    return row.image_path;
}

// True when a file stands at the move's destination that is not the item's
// own, which the commit may replace.
bool blocked_by_a_foreign_file(const StoredNames& own, const std::string& subdir, const Move& move) {
    const bool own_file = own.subdir == subdir && own_name_of(own, move.kind) == move.final_name;
    return !own_file && something_at(move.destination);
}

// True when another item's row uses one of the moves' final names.
Result<bool> names_taken_elsewhere(catalogue::Connection& connection, const std::string& id,
                                   const std::vector<Move>& moves) {
    // An item of fewer than three parts repeats its first name.
    std::array<std::string, 3> names;
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = moves[i < moves.size() ? i : 0].final_name;
    return catalogue::names_used_by_others(connection, id, names);
}

// Gives every move its final name and destination. `group_names` are the
// final names of items moved in this group but not yet recorded.
Status choose_final_names(catalogue::Connection& connection, const std::string& id, const StoredNames& own,
                          const fs::path& folder, const std::string& subdir, const std::set<std::string>& group_names,
                          std::vector<Move>& moves) {
    // A picture and a video sent under one name would land on one path, at
    // any suffix: refuse the commit rather than let one replace the other.
    for (std::size_t i = 0; i < moves.size(); ++i) {
        for (std::size_t j = i + 1; j < moves.size(); ++j) {
            const bool same_folder = (moves[i].kind == PartKind::Compressed) == (moves[j].kind == PartKind::Compressed);
            if (same_folder && moves[i].staged_name.substr(tag_length) == moves[j].staged_name.substr(tag_length)) {
                return Error{"the picture and the video of the item have the same name"};
            }
        }
    }
    for (int suffix = 0; suffix < max_name_suffix; suffix = suffix == 0 ? 2 : suffix + 1) {
        bool blocked = false;
        for (auto& move : moves) {
            move.final_name = with_suffix(move.staged_name.substr(tag_length), suffix);
            move.destination = kind_dir(folder, move.kind) / subdir / move.final_name;
            blocked = blocked || blocked_by_a_foreign_file(own, subdir, move) || group_names.contains(move.final_name);
        }
        if (blocked) continue;
        auto taken = names_taken_elsewhere(connection, id, moves);
        if (!taken) return taken.error();
        if (!*taken) return {};
    }
    return Error{"no free final name in " + subdir};
}

// A name as the catalogue holds it that stands for one entry of a folder.
bool is_single_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The files of the item's earlier row that its new row will not name: each
// goes to the versions area once the new row is written.
std::vector<JournalSuperseded> superseded_files(const fs::path& folder, const StoredNames& own,
                                                const std::vector<Move>& moves) {
    std::vector<JournalSuperseded> files;
    // Rows of the oldest layout name files directly in the kind's folder.
    const std::string subdir = own.subdir.value_or("");
    if (!subdir.empty() && !is_single_name(subdir)) return files;
    for (const PartKind kind : {PartKind::Image, PartKind::Video, PartKind::Compressed}) {
        const auto& name = own_name_of(own, kind);
        if (!present(name) || !is_single_name(*name)) continue;
        JournalSuperseded file{kind, subdir, *name};
        const fs::path path = superseded_path(folder, file);
        const bool still_named = std::any_of(moves.begin(), moves.end(), [&](const Move& m) {
            return m.destination == path;
        });
        std::error_code ec;
        if (still_named || fs::symlink_status(path, ec).type() != fs::file_type::regular) continue;
        files.push_back(std::move(file));
    }
    return files;
}

// The item's parts in their staging folder, image, video, preview; false
// when one that the row names is not there.
bool collect_moves(const fs::path& item_dir, const StagingRow& row, std::vector<Move>& moves) {
    bool all_present = true;
    const std::pair<PartKind, const std::optional<std::string>*> named[] = {
        {PartKind::Image, &row.image_name}, {PartKind::Video, &row.video_name},
        {PartKind::Compressed, &row.compressed_name}};
    for (const auto& [kind, name] : named) {
        if (!present(*name)) continue;
        // Only this module writes staged names; each begins with its tag.
        const std::string& staged = **name;
        assert(staged.size() > tag_length && staged.compare(0, tag_length, staged_name(kind, "")) == 0);
        Move move;
        move.kind = kind;
        move.staged_name = staged;
        move.source = item_dir / staged;
        std::error_code ec;
        if (staged.size() <= tag_length || fs::symlink_status(move.source, ec).type() != fs::file_type::regular) {
            all_present = false;
        }
        moves.push_back(std::move(move));
    }
    return all_present;
}

// Makes the item's month folders. A folder made here is durable only once
// its parent is synced, so those parents are noted for the commit's sync.
Status make_month_folders(const FileOps& ops, const fs::path& folder, const std::string& subdir,
                          std::vector<fs::path>& new_parents) {
    for (const PartKind kind : {PartKind::Image, PartKind::Compressed}) {
        const fs::path parent = kind_dir(folder, kind);
        // A month folder that is a link is never moved into: the commit fails
        // and the parts wait in staging.
        auto made = make_folders_beneath(ops, folder, parent.lexically_relative(folder) / subdir);
        if (!made) return made.error().with_context("cannot make the month folder " + (parent / subdir).string());
        if (*made) new_parents.push_back(parent);
    }
    return {};
}

CommitJournal journal_of(const std::string& id, const StagingRow& row, const std::string& subdir,
                         const std::vector<Move>& moves, std::vector<JournalSuperseded> superseded) {
    CommitJournal journal{id, row.origin_type, row.video_time, row.file_date, subdir, {}, std::move(superseded)};
    for (const auto& move : moves) {
        journal.moves.push_back({move.kind, move.staged_name, move.final_name, move.replacing, inode_of(move.source)});
    }
    return journal;
}

// A failed commit puts its moves back. The journal goes only when they all
// are back; otherwise the next start finishes the undo.
void abandon_commit(const FileOps& ops, const fs::path& item_dir, std::vector<Move>& moves) {
    if (undo(ops, moves)) (void)ops.remove(item_dir / std::string(journal_file_name));
}

// An item whose parts were moved to their final names, waiting for the
// group's syncs and catalogue transaction.
struct MovedItem {
    std::string id;
    fs::path item_dir;
    std::vector<Move> moves;
    std::vector<fs::path> new_parents;
    CommitJournal journal;
    std::size_t index = 0;  // the item's place among those to commit
};

// The first step of a commit, under commit_lock: the item's final names and
// month folders, and its journal's contents. Nothing is written to the
// staging folder yet.
Result<MovedItem> prepare_item(const fs::path& folder, catalogue::Connection& connection, const FileOps& ops,
                               const std::string& id, const StagingRow& row, const std::set<std::string>& group_names) {
    assert(is_complete(row));
    const std::string subdir = catalogue::date_subdir(row.file_date, catalogue::now_unix_seconds());
    MovedItem item{id, item_staging_dir(catalogue::staging_dir(folder), id), {}, {}, {}, 0};
    // Nothing moves unless every part is there: a partial commit would strand
    // files in month folders that no row names.
    if (!collect_moves(item.item_dir, row, item.moves)) {
        logging::warn(Target::server, "齐套移动文件失败，已回滚，等待重传: id={}", id);
        return Error{"a part of the item is missing from its staging folder"};
    }
    if (auto made = make_month_folders(ops, folder, subdir, item.new_parents); !made) return made.error();
    auto stored = catalogue::read_stored_names(connection, id);
    if (!stored) return stored.error();
    const StoredNames own = stored->value_or(StoredNames{});
    if (auto chosen = choose_final_names(connection, id, own, folder, subdir, group_names, item.moves); !chosen) {
        return chosen.error();
    }
    for (auto& move : item.moves) move.replacing = something_at(move.destination);
    item.journal = journal_of(id, row, subdir, item.moves, superseded_files(folder, own, item.moves));
    return item;
}

// The journals of the prepared items, written and synced together: each
// outcome says whether that item's journal is durable.
std::vector<Status> write_journals(const FileOps& ops, const std::vector<MovedItem>& items) {
    std::vector<std::function<Status()>> writes;
    for (const auto& item : items) {
        writes.emplace_back([&ops, &item] { return write_journal(ops, item.item_dir, item.journal); });
    }
    return run_together(writes);
}

// The moves of an item whose journal is durable, and the stored files'
// times. On an error nothing is left moved.
Status move_parts(const fs::path& folder, const FileOps& ops, MovedItem& item) {
    for (auto& move : item.moves) {
        if (auto moved = perform(ops, folder, move); !moved) {
            abandon_commit(ops, item.item_dir, item.moves);
            logging::warn(Target::server, "齐套移动文件失败，已回滚，等待重传: id={}", item.id);
            return moved.error().with_context("cannot move " + move.staged_name);
        }
    }
    set_file_times(ops, item.id, item.journal.file_date, item.moves);
    return {};
}

// The folders whose entries the group's moves changed, each once.
std::vector<fs::path> folders_to_sync(const std::vector<MovedItem>& group) {
    std::vector<fs::path> folders;
    for (const auto& item : group) {
        for (const auto& parent : item.new_parents) {
            if (std::find(folders.begin(), folders.end(), parent) == folders.end()) folders.push_back(parent);
        }
    }
    return folders;
}

// The last steps of the group's commits, shared: each month folder is synced
// once, and every row is written in one transaction. Should that
// transaction fail, each item is recorded alone, so one bad item does not
// fail the others. An item that is not recorded has its moves put back.
std::vector<Status> record_group(const fs::path& folder, catalogue::Connection& connection, const FileOps& ops,
                                 std::vector<MovedItem>& group, const OnCommitted& on_committed) {
    std::vector<Status> outcomes(group.size());
    std::vector<Move> all_moves;
    for (const auto& item : group) all_moves.insert(all_moves.end(), item.moves.begin(), item.moves.end());
    Status synced = sync_moves(ops, all_moves, folders_to_sync(group));
    if (synced) {
        std::vector<catalogue::FileRecord> records;
        std::vector<std::vector<HashFollow>> follows;
        std::vector<HashFollow> all_follows;
        for (const auto& item : group) {
            records.push_back(record_of(item.journal));
            follows.push_back(hash_follows_of(folder, item.moves));
            all_follows.insert(all_follows.end(), follows.back().begin(), follows.back().end());
        }
        if (!catalogue::record_committed_items(connection, records,
                                               [&] { return apply_hash_follows(connection, all_follows); })) {
            for (std::size_t i = 0; i < group.size(); ++i) {
                outcomes[i] = catalogue::record_committed_item(
                    connection, records[i], [&] { return apply_hash_follows(connection, follows[i]); });
            }
        }
    } else {
        for (auto& outcome : outcomes) outcome = synced;
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
        MovedItem& item = group[i];
        if (!outcomes[i]) {
            abandon_commit(ops, item.item_dir, item.moves);
            continue;
        }
        std::vector<HashFollow> kept;
        const bool replaced_original =
            clean_up_committed(ops, folder, item.item_dir, item.moves, item.journal.superseded, kept);
        record_hash_follows(connection, kept);
        logging::info(Target::server, "齐套落表完成: id={}, subdir={}", item.id, item.journal.subdir);
        if (on_committed) {
            // Told by the folder's own path, not by a descriptor's.
            on_committed(platform::shown_path(folder),
                         catalogue::stored_item(folder, record_of(item.journal), catalogue::now_unix_seconds()),
                         replaced_original);
        }
    }
    return outcomes;
}

}  // namespace

bool is_complete(const catalogue::StagingRow& row) {
    switch (row.kind) {
        case catalogue::ItemKind::photo: return present(row.image_name) && present(row.compressed_name);
        case catalogue::ItemKind::video: return present(row.video_name) && present(row.compressed_name);
        case catalogue::ItemKind::live_photo:
            return present(row.image_name) && present(row.video_name) && present(row.compressed_name);
        case catalogue::ItemKind::other: break;
    }
    return false;
}

std::vector<Status> commit_items(const fs::path& folder, catalogue::Connection& connection, const FileOps& ops,
                                 const std::vector<CompleteItem>& items, const OnCommitted& on_committed) {
    std::vector<Status> outcomes(items.size());
    // First every item's names, then all their journals synced together,
    // then the moves of those whose journal is durable.
    std::vector<MovedItem> prepared;
    std::set<std::string> group_names;
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto ready = prepare_item(folder, connection, ops, items[i].id, items[i].row, group_names);
        if (!ready) {
            outcomes[i] = ready.error();
            continue;
        }
        ready->index = i;
        for (const auto& move : ready->moves) group_names.insert(move.final_name);
        prepared.push_back(std::move(*ready));
    }
    const std::vector<Status> journals = write_journals(ops, prepared);
    std::vector<MovedItem> group;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        if (!journals[i]) {
            outcomes[prepared[i].index] = journals[i].error().with_context("cannot write the commit journal");
        } else if (auto moved = move_parts(folder, ops, prepared[i]); !moved) {
            outcomes[prepared[i].index] = moved;
        } else {
            group.push_back(std::move(prepared[i]));
        }
    }
    if (group.empty()) return outcomes;
    const auto recorded = record_group(folder, connection, ops, group, on_committed);
    for (std::size_t i = 0; i < group.size(); ++i) outcomes[group[i].index] = recorded[i];
    return outcomes;
}

}  // namespace vantrel::store

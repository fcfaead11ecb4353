// Item states and what a commit keeps true.
//
//   absent     no staging row, no catalogue row.
//   staged     a staging row; the parts named by it wait in the item's own
//              staging folder under their staged names. Not yet complete.
//   complete   only inside one stage_and_maybe_commit call, under commit_lock:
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
//   - items that complete while commit_lock is held commit as one group
//     under the next holder: each keeps its own journal, moves and undo;
//     their journals are synced at once before any of them moves, and they
//     share the month folders' syncs and one catalogue transaction;
//   - an item's own earlier file that a commit replaced with other bytes, or
//     that its new row no longer names (the item came again under another
//     name or in another month), is kept in the versions area
//     (replaced_versions) before the journal goes, so neither a fault nor a
//     re-sent item loses a stored original, and no file is left in a month
//     folder that no row names.
#include "upload/staging.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "catalogue/sqlite.h"
#include "common/errno_error.h"
#include "common/hex.h"
#include "logging/log.h"
#include "platform/backup_folder_handle.h"
#include "upload/commit_journal.h"
#include "upload/replaced_versions.h"
#include "upload/storage_check.h"
#include "upload/upload_context.h"

namespace vantrel::upload {

namespace {

using logging::Target;
namespace fs = std::filesystem;

constexpr std::size_t tag_length = 4;  // "img_", "vid_", "cmp_"
constexpr int max_name_suffix = 10000;

using catalogue::StagingRow;
using catalogue::StoredNames;

bool present(const std::optional<std::string>& column) { return column && !column->empty(); }

bool is_complete(const StagingRow& row) {
    switch (row.kind) {
        case catalogue::ItemKind::photo: return present(row.image_name) && present(row.compressed_name);
        case catalogue::ItemKind::video: return present(row.video_name) && present(row.compressed_name);
        case catalogue::ItemKind::live_photo:
            return present(row.image_name) && present(row.video_name) && present(row.compressed_name);
        case catalogue::ItemKind::other: break;
    }
    return false;
}

catalogue::StagedColumn column_of(PartKind kind) {
    switch (kind) {
        case PartKind::Image: return catalogue::StagedColumn::image;
        case PartKind::Video: return catalogue::StagedColumn::video;
        case PartKind::Compressed: return catalogue::StagedColumn::compressed;
    }
    return catalogue::StagedColumn::image;
}

Status stage_row(catalogue::Connection& connection, const ArrivedPart& part) {
    return catalogue::stage_part(connection, {part.id, column_of(part.kind), part.origin_type,
                                              staged_name(part.kind, part.clean_name), part.video_time,
                                              part.file_date});
}

// One part of a complete item on its way to its month folder.
struct Move {
    PartKind kind = PartKind::Image;
    std::string staged_name;
    fs::path source;  // in the item's staging folder
    std::string final_name;
    fs::path destination;    // month folder / final name
    bool replacing = false;  // the destination holds the item's own older file
    bool exchanged = false;  // the destination's old file now lies at source
    bool done = false;
};

fs::path kind_dir(const fs::path& folder, PartKind kind) {
    return folder / std::string(kind == PartKind::Compressed ? catalogue::compressed_dir_name
                                                             : catalogue::origin_dir_name);
}

bool something_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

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

fs::path superseded_path(const fs::path& folder, const JournalSuperseded& file) {
    return kind_dir(folder, file.kind) / file.subdir / file.name;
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

bool exchange_unsupported(const Error& error) {
    return error.code == EINVAL || error.code == ENOTSUP || error.code == EOPNOTSUPP || error.code == ENOSYS;
}

// Moves one part; the item's own older file at the destination is swapped
// in, so that its old content can be put back, and kept once committed.
Status perform(const FileOps& ops, const fs::path& folder, Move& move) {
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
    }
    auto renamed = ops.rename(move.source, move.destination);
    if (renamed) move.done = true;
    return renamed;
}

// Undoes the moves made so far, newest first: moved files go back to staging
// and swapped-out files to their month folders. True when nothing is left
// moved.
bool undo(const FileOps& ops, std::vector<Move>& moves) {
    bool all_back = true;
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        if (!it->done) continue;
        // The own older file was replaced where the file system cannot swap:
        // the new file stays, so the item's row keeps naming a file.
        if (it->replacing && !it->exchanged) continue;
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

// Step of the commit that sets the stored files' modification times.
void set_file_times(const FileOps& ops, const std::string& id, const std::optional<std::string>& file_date,
                    const std::vector<Move>& moves) {
    if (!file_date) {
        logging::debug(Target::server, "无 file_date，跳过设置文件时间: id={}", id);
        return;
    }
    std::string_view digits = *file_date;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        logging::debug(Target::server, "file_date 解析失败，跳过设置文件时间: id={}, file_date={}", id, *file_date);
        return;
    }
    logging::debug(Target::server, "开始设置文件时间: id={}, file_date={} ({}), moved_files={}", id, seconds,
                   *file_date, moves.size());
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

// Makes the moves durable: the month folders they entered, and the folders
// that hold month folders made by this commit (`new_parents`). The files'
// data is durable since their uploads, and a rename does not change it. The
// folder they left needs no sync: a staged name that comes back after a
// power cut is named by no staging row and goes at the next start.
Status sync_moves(const FileOps& ops, const std::vector<Move>& moves, const std::vector<fs::path>& new_parents) {
    std::vector<fs::path> folders = new_parents;
    for (const auto& move : moves) {
        const fs::path folder = move.destination.parent_path();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    std::vector<std::function<Status()>> syncs;
    for (const auto& folder : folders) syncs.emplace_back([&ops, &folder] { return ops.sync_directory(folder); });
    return sync_together(syncs);
}

// The catalogue row of a commit: the journal holds every value of it.
catalogue::FileRecord record_of(const CommitJournal& journal) {
    std::optional<std::string> names[3];
    for (const auto& move : journal.moves) names[static_cast<int>(move.kind)] = move.final_name;
    return {journal.id, journal.origin_type, names[static_cast<int>(PartKind::Image)],
            names[static_cast<int>(PartKind::Video)], journal.video_time.value_or("-1"),
            names[static_cast<int>(PartKind::Compressed)], journal.file_date, journal.subdir};
}

Status write_catalogue_row(catalogue::Connection& connection, const CommitJournal& journal) {
    return catalogue::record_committed_item(connection, record_of(journal));
}

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t basis) {
    std::uint64_t hash = basis;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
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

std::uint64_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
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

// Moves the item's earlier files that its new row no longer names into the
// versions area; true when none is left in its month folder.
bool keep_superseded(const FileOps& ops, const fs::path& folder, const std::vector<JournalSuperseded>& superseded) {
    bool all_kept = true;
    for (const auto& file : superseded) {
        const fs::path path = superseded_path(folder, file);
        auto kept = keep_superseded_file(ops, folder, path, catalogue::now_unix_seconds());
        if (!kept) {
            logging::error(Target::server, "保留被替换的原件失败: {}: {}", path.string(), kept.error().message);
            all_kept = false;
        }
    }
    return all_kept;
}

// After the catalogue write: the item's earlier files that were swapped out
// go to the versions area (unless their bytes did not change), and so do
// those that the new row no longer names; then the journal and the item's
// staging folder go. Keeping comes before the journal goes, so that after a
// crash the next start finds the earlier files by the journal and keeps them
// then; a file that cannot be kept leaves the journal in place for the same
// reason.
void clean_up_committed(const FileOps& ops, const fs::path& folder, const fs::path& item_dir,
                        const std::vector<Move>& moves, const std::vector<JournalSuperseded>& superseded) {
    bool all_kept = keep_superseded(ops, folder, superseded);
    for (const auto& move : moves) {
        assert(move.done);
        if (!move.exchanged) continue;
        auto kept = keep_replaced_file(ops, folder, move.destination, move.source, catalogue::now_unix_seconds());
        if (!kept) {
            logging::error(Target::server, "保留被替换的原件失败: {}: {}", platform::shown_path(move.destination).string(),
                           kept.error().message);
            all_kept = false;
        }
    }
    if (!all_kept) return;
    (void)ops.remove(item_dir / std::string(journal_file_name));
    std::error_code ignored;
    fs::remove(item_dir, ignored);
}

// An item whose parts were moved to their final names, waiting for the
// group's syncs and catalogue transaction.
struct MovedItem {
    std::string id;
    fs::path item_dir;
    std::vector<Move> moves;
    std::vector<fs::path> new_parents;
    CommitJournal journal;
};

// The first step of a commit, under commit_lock: the item's final names and
// month folders, and its journal's contents. Nothing is written to the
// staging folder yet.
Result<MovedItem> prepare_item(const fs::path& folder, catalogue::Connection& connection, const FileOps& ops,
                               const std::string& id, const StagingRow& row, const std::set<std::string>& group_names) {
    assert(is_complete(row));
    const std::string subdir = catalogue::date_subdir(row.file_date, catalogue::now_unix_seconds());
    MovedItem item{id, item_staging_dir(folder / std::string(catalogue::staging_dir_name), id), {}, {}, {}};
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
Status move_parts(const fs::path& folder, const FileOps& ops, const StagingRow& row, MovedItem& item) {
    for (auto& move : item.moves) {
        if (auto moved = perform(ops, folder, move); !moved) {
            abandon_commit(ops, item.item_dir, item.moves);
            logging::warn(Target::server, "齐套移动文件失败，已回滚，等待重传: id={}", item.id);
            return moved.error().with_context("cannot move " + move.staged_name);
        }
    }
    set_file_times(ops, item.id, row.file_date, item.moves);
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
std::vector<Status> record_group(const UploadContext& context, const fs::path& folder,
                                 catalogue::Connection& connection, const FileOps& ops, std::vector<MovedItem>& group) {
    std::vector<Status> outcomes(group.size());
    std::vector<Move> all_moves;
    for (const auto& item : group) all_moves.insert(all_moves.end(), item.moves.begin(), item.moves.end());
    Status synced = sync_moves(ops, all_moves, folders_to_sync(group));
    if (synced) {
        std::vector<catalogue::FileRecord> records;
        for (const auto& item : group) records.push_back(record_of(item.journal));
        if (!catalogue::record_committed_items(connection, records)) {
            for (std::size_t i = 0; i < group.size(); ++i) {
                outcomes[i] = catalogue::record_committed_item(connection, records[i]);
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
        clean_up_committed(ops, folder, item.item_dir, item.moves, item.journal.superseded);
        logging::info(Target::server, "齐套落表完成: id={}, subdir={}", item.id, item.journal.subdir);
        if (context.library) {
            // The figures know the folder by its own path, not by a descriptor's.
            context.library->record(platform::shown_path(folder), catalogue::stored_item(folder, record_of(item.journal),
                                                                    catalogue::now_unix_seconds()));
        }
    }
    return outcomes;
}

// ---- the next start after a crash ----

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
        if (keep_superseded(ops, folder, journal->superseded)) {
            (void)ops.remove(item_dir / std::string(journal_file_name));
        }
        return;
    }
    if (all_reached) {
        set_file_times(ops, journal->id, journal->file_date, moves);
        Status recorded = sync_moves(ops, moves, month_folders);
        if (recorded) recorded = write_catalogue_row(*connection, *journal);
        if (recorded) {
            clean_up_committed(ops, folder, item_dir, moves, journal->superseded);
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

std::string_view tag_of(PartKind kind) {
    switch (kind) {
        case PartKind::Image: return "img";
        case PartKind::Video: return "vid";
        case PartKind::Compressed: return "cmp";
    }
    return "img";
}

std::string staged_name(PartKind kind, std::string_view clean_name) {
    std::string name(tag_of(kind));
    name += '_';
    name += clean_name;
    return name;
}

fs::path item_staging_dir(const fs::path& staging_dir, std::string_view id) {
    // Hex keeps any id a safe single name; a long id is hashed to stay within
    // name length limits ("h" keeps the two forms apart).
    if (id.size() <= 100) {
        std::string name = "x";
        name += hex_encode(id);
        return staging_dir / name;
    }
    char hashed[40];
    std::snprintf(hashed, sizeof hashed, "h%016llx%016llx",
                  static_cast<unsigned long long>(fnv1a(id, 0xcbf29ce484222325ULL)),
                  static_cast<unsigned long long>(fnv1a(id, 0x84222325cbf29ce4ULL)));
    return staging_dir / hashed;
}

void CommitQueue::add(Entry& entry) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(&entry);
}

std::vector<CommitQueue::Entry*> CommitQueue::take(const Entry& own) {
    std::lock_guard lock(mutex_);
    if (own.outcome) return {};
    // Not served yet, so still queued: a holder of the lock serves all it takes.
    assert(std::find(waiting_.begin(), waiting_.end(), &own) != waiting_.end());
    return std::exchange(waiting_, {});
}

std::size_t CommitQueue::size() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

namespace {

using Batch = std::vector<CommitQueue::Entry*>;

void answer_all(const Batch& batch, const Status& failure) {
    for (auto* entry : batch) entry->outcome = Result<Staged>(failure.error());
}

// Writes the staging rows of the batch in one transaction; when that fails,
// each row alone. Answers the entries whose row could not be written.
Batch stage_rows(catalogue::Connection& connection, const Batch& batch) {
    bool together = false;
    if (auto transaction = catalogue::Transaction::begin(connection)) {
        together = std::all_of(batch.begin(), batch.end(),
                               [&](const CommitQueue::Entry* entry) { return stage_row(connection, *entry->part).ok(); });
        together = together && transaction->commit().ok();
    }
    if (together) return batch;
    Batch staged;
    for (auto* entry : batch) {
        if (auto row = stage_row(connection, *entry->part); !row) {
            entry->outcome = Result<Staged>(row.error());
        } else {
            staged.push_back(entry);
        }
    }
    return staged;
}

// Moves the part's file into its item's staging folder. Under commit_lock,
// so that no commit of the item takes the folder in between. Says whether
// the item's folder is new: such a folder must be synced into "staging"
// before anything in it is relied on.
Result<bool> move_into_staging(const FileOps& ops, const fs::path& folder, const ArrivedPart& part) {
    const fs::path item_dir = item_staging_dir(folder / std::string(catalogue::staging_dir_name), part.id);
    auto made = make_folders_beneath(ops, folder, item_dir.lexically_relative(folder));
    if (!made) {
        logging::error(Target::server, "创建暂存目录失败: {}", made.error().message);
        return made.error();
    }
    if (auto moved = ops.rename(part.file, item_dir / staged_name(part.kind, part.clean_name)); !moved) {
        logging::error(Target::server, "移动到暂存失败: {}", moved.error().message);
        return moved.error();
    }
    return *made;
}

// Syncs "staging" and the new item folders of the batch together, one wait
// for all: the new folders' names, and the names of the parts in them, which
// then need no sync of their own while they wait. Answers the entries whose
// folders could not be synced.
Batch sync_new_item_folders(const FileOps& ops, const fs::path& folder, const Batch& batch, const Batch& made) {
    if (made.empty()) return batch;
    const fs::path staging = folder / std::string(catalogue::staging_dir_name);
    std::vector<std::function<Status()>> syncs{[&] { return ops.sync_directory(staging); }};
    for (const auto* entry : made) {
        syncs.emplace_back([&ops, item_dir = item_staging_dir(staging, entry->part->id)] {
            return ops.sync_directory(item_dir);
        });
    }
    if (const Status synced = sync_together(syncs); !synced) {
        logging::error(Target::server, "暂存目录同步失败: {}", synced.error().message);
        Batch rest;
        for (auto* entry : batch) {
            if (std::find(made.begin(), made.end(), entry) != made.end()) {
                entry->outcome = Result<Staged>(synced.error());
            } else {
                rest.push_back(entry);
            }
        }
        return rest;
    }
    for (auto* entry : made) entry->name_durable = true;
    return batch;
}

// Stages every part of the batch and commits the items they complete, the
// commits sharing their last syncs and one catalogue transaction.
void stage_and_commit_moved(const UploadContext& context, const fs::path& folder, const FileOps& ops,
                            const Batch& batch) {
    const fs::path catalogue = catalogue::catalogue_path(folder);
    auto connection = catalogue::open_conn(catalogue);
    if (!connection) return answer_all(batch, connection.error());
    if (context.idle_catalogue) context.idle_catalogue->hold(folder);

    // The entries of each item, in the order the items first arrived.
    std::vector<std::pair<std::string, Batch>> items;
    for (auto* entry : stage_rows(*connection, batch)) {
        auto item = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.first == entry->part->id; });
        if (item == items.end()) item = items.emplace(items.end(), entry->part->id, Batch{});
        item->second.push_back(entry);
    }

    // First every complete item's names, then all their journals synced
    // together, then the moves of those whose journal is durable.
    std::vector<MovedItem> prepared;
    std::vector<StagingRow> prepared_rows;
    std::vector<Batch> prepared_entries;
    std::set<std::string> group_names;
    for (auto& [id, entries] : items) {
        auto read = catalogue::read_staging_row(*connection, id);
        if (!read || !*read) {
            answer_all(entries, read ? Status(Error{"staging row missing after upsert"}) : Status(read.error()));
            continue;
        }
        if (!is_complete(**read)) {
            logging::debug(Target::server, "暂存未齐套，等待其余 part: id={}", id);
            for (auto* entry : entries) entry->outcome = Staged::waiting;
            continue;
        }
        auto ready = prepare_item(folder, *connection, ops, id, **read, group_names);
        if (!ready) {
            answer_all(entries, ready.error());
            continue;
        }
        for (const auto& move : ready->moves) group_names.insert(move.final_name);
        prepared.push_back(std::move(*ready));
        prepared_rows.push_back(std::move(**read));
        prepared_entries.push_back(std::move(entries));
    }
    const std::vector<Status> journals = write_journals(ops, prepared);
    std::vector<MovedItem> group;
    std::vector<Batch> group_entries;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        if (!journals[i]) {
            answer_all(prepared_entries[i], journals[i].error().with_context("cannot write the commit journal"));
            continue;
        }
        if (auto moved = move_parts(folder, ops, prepared_rows[i], prepared[i]); !moved) {
            answer_all(prepared_entries[i], moved);
            continue;
        }
        group.push_back(std::move(prepared[i]));
        group_entries.push_back(std::move(prepared_entries[i]));
    }
    if (group.empty()) return;
    const auto recorded = record_group(context, folder, *connection, ops, group);
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (recorded[i]) {
            for (auto* entry : group_entries[i]) entry->outcome = Staged::committed;
        } else {
            answer_all(group_entries[i], recorded[i]);
        }
    }
}

// Moves, stages and commits the batch: what each of its requests would do
// alone, in one holding of commit_lock.
void stage_and_commit_batch(const UploadContext& context, const fs::path& folder, const FileOps& ops,
                            const Batch& batch) {
    // The disk's refusal is logged by the look at it.
    if (!storage_takes_writes(context.app.storage.get())) {
        return answer_all(batch, Status(Error{"the backup disk takes no writes"}));
    }
    Batch moved;
    Batch made_folder;
    for (auto* entry : batch) {
        auto staged = move_into_staging(ops, folder, *entry->part);
        if (!staged) {
            entry->outcome = Result<Staged>(staged.error());
            continue;
        }
        moved.push_back(entry);
        if (*staged) made_folder.push_back(entry);
    }
    moved = sync_new_item_folders(ops, folder, moved, made_folder);
    if (!moved.empty()) stage_and_commit_moved(context, folder, ops, moved);
    for (const auto* entry : moved) {
        if (!entry->outcome->ok()) {
            logging::error(Target::server, "暂存/落表失败: id={}: {}", entry->part->id, entry->outcome->error().message);
        }
    }
}

// Makes a waiting part's staged name durable. A folder that a commit of the
// item took meanwhile was synced by the commit.
Status sync_staged_entry(const FileOps& ops, const fs::path& folder, const ArrivedPart& part) {
    auto synced = ops.sync_directory(item_staging_dir(folder / std::string(catalogue::staging_dir_name), part.id));
    if (!synced && synced.error().code != ENOENT) {
        logging::error(Target::server, "暂存目录同步失败: {}", synced.error().message);
        return synced;
    }
    return {};
}

// The part's outcome, and whether its staged name is durable already.
Result<Staged> stage_under_lock(const UploadContext& context, const fs::path& folder, const ArrivedPart& part,
                                const FileOps& ops, bool& name_durable) {
    assert(context.commit_lock && context.commits);
    CommitQueue::Entry own{&part, std::nullopt};
    context.commits->add(own);
    std::lock_guard lock(*context.commit_lock);
    const Batch batch = context.commits->take(own);
    try {
        if (!batch.empty()) stage_and_commit_batch(context, folder, ops, batch);
    } catch (...) {
        // The parts of other requests that the batch took still get an answer.
        for (auto* entry : batch) {
            if (!entry->outcome) entry->outcome = Result<Staged>(Error{"the commit was interrupted"});
        }
        throw;
    }
    assert(own.outcome);
    name_durable = own.name_durable;
    return std::move(*own.outcome);
}

}  // namespace

Result<Staged> stage_and_maybe_commit(const UploadContext& context, const fs::path& folder, const ArrivedPart& part,
                                      const FileOps& ops) {
    bool name_durable = false;
    auto staged = stage_under_lock(context, folder, part, ops, name_durable);
    // A waiting part outlives restarts, so its name must be durable before it
    // is acknowledged; outside the lock, as nothing else depends on it. A
    // commit made the name durable with its journal, and a new item folder's
    // sync made it durable with the folder.
    if (staged && *staged == Staged::waiting && !name_durable) {
        if (auto synced = sync_staged_entry(ops, folder, part); !synced) return synced.error();
    }
    return staged;
}

void finish_interrupted_commits(const fs::path& folder, const FileOps& ops) {
    std::error_code ec;
    for (fs::directory_iterator items(folder / std::string(catalogue::staging_dir_name), ec), end;
         !ec && items != end; items.increment(ec)) {
        if (something_at(items->path() / std::string(journal_file_name))) {
            finish_interrupted_commit(ops, folder, items->path());
        }
    }
}

namespace {

// The staged names that each waiting item's staging folder should hold, by
// folder name; absent when the staging table cannot be read.
std::optional<std::map<std::string, std::set<std::string>>> waiting_parts(const fs::path& folder,
                                                                         const fs::path& staging) {
    auto connection = catalogue::open_conn(catalogue::catalogue_path(folder));
    if (!connection) return std::nullopt;
    if (auto expired = catalogue::drop_expired_staging_rows(*connection); !expired) {
        logging::warn(Target::server, "清理过期暂存失败: {}", expired.error().message);
    }
    auto items = catalogue::list_waiting_items(*connection);
    if (!items) return std::nullopt;
    std::map<std::string, std::set<std::string>> parts;
    for (auto& item : *items) {
        auto& names = parts[item_staging_dir(staging, item.id).filename().string()];
        names.insert(item.staged_names.begin(), item.staged_names.end());
    }
    return parts;
}

void remove_upload_temp_files(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator entries(folder, ec), end; !ec && entries != end; entries.increment(ec)) {
        if (entries->path().filename().string().starts_with(upload_temp_prefix)) {
            std::error_code ignored;
            fs::remove(entries->path(), ignored);
        }
    }
}

}  // namespace

void tidy_staging(const fs::path& folder) {
    // Upload temporary files of requests that a crash cut short: never acknowledged.
    remove_upload_temp_files(folder);
    const fs::path staging = folder / std::string(catalogue::staging_dir_name);
    const auto waiting = waiting_parts(folder, staging);
    // Without the staging table nobody can tell which files were acknowledged.
    if (!waiting) return;
    std::error_code ec;
    for (fs::directory_iterator items(staging, ec), end; !ec && items != end; items.increment(ec)) {
        std::error_code ignored;
        const auto item = waiting->find(items->path().filename().string());
        if (item == waiting->end() || !items->is_directory(ignored)) {
            fs::remove_all(items->path(), ignored);
            continue;
        }
        // The journal and the older files swapped out by a finished commit.
        std::error_code listing;
        for (fs::directory_iterator files(items->path(), listing), done; !listing && files != done;
             files.increment(listing)) {
            if (!item->second.contains(files->path().filename().string())) fs::remove_all(files->path(), ignored);
        }
    }
}

}  // namespace vantrel::upload

#include "store/staging_moves.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "catalogue/file_hashes.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "logging/log.h"

namespace vantrel::store {

namespace {

using logging::Target;
namespace fs = std::filesystem;

catalogue::StagedColumn column_of(PartKind kind) {
    switch (kind) {
        case PartKind::Image: return catalogue::StagedColumn::image;
        case PartKind::Video: return catalogue::StagedColumn::video;
        case PartKind::Compressed: return catalogue::StagedColumn::compressed;
    }
    return catalogue::StagedColumn::image;
}

// The part's staging row, and the hash of its bytes at its staged place.
Status stage_row(catalogue::Connection& connection, const ArrivedPart& part) {
    Status staged = catalogue::stage_part(connection, {part.id, column_of(part.kind), part.origin_type,
                                                       staged_name(part.kind, part.clean_name), part.video_time,
                                                       part.file_date});
    if (!staged) return staged;
    const std::string place = staged_place(part.id, part.kind, part.clean_name);
    if (!part.hash) return catalogue::forget_file_hash(connection, place);
    return catalogue::record_file_hash(connection, {place, part.hash->sha256, part.hash->size, part.id,
                                                    catalogue::HashCheck::recorded, std::nullopt});
}

// Moves the part's file into its item's staging folder. Under commit_lock,
// so that no commit of the item takes the folder in between. Says whether
// the item's folder is new: such a folder must be synced into "staging"
// before anything in it is relied on.
Result<bool> move_part_into_staging(const FileOps& ops, const fs::path& folder, const ArrivedPart& part) {
    const fs::path item_dir = item_staging_dir(catalogue::staging_dir(folder), part.id);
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
    const fs::path staging = catalogue::staging_dir(folder);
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

}  // namespace

Batch move_into_staging(const FileOps& ops, const fs::path& folder, const Batch& batch) {
    Batch moved;
    Batch made_folder;
    for (auto* entry : batch) {
        auto staged = move_part_into_staging(ops, folder, *entry->part);
        if (!staged) {
            entry->outcome = Result<Staged>(staged.error());
            continue;
        }
        moved.push_back(entry);
        if (*staged) made_folder.push_back(entry);
    }
    return sync_new_item_folders(ops, folder, moved, made_folder);
}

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

Status sync_staged_entry(const FileOps& ops, const fs::path& folder, const ArrivedPart& part) {
    auto synced = ops.sync_directory(item_staging_dir(catalogue::staging_dir(folder), part.id));
    if (!synced && synced.error().code != ENOENT) {
        logging::error(Target::server, "暂存目录同步失败: {}", synced.error().message);
        return synced;
    }
    return {};
}

}  // namespace vantrel::store

#include "store/committer.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "logging/log.h"
#include "platform/extended_attributes.h"
#include "store/commit.h"
#include "store/staging_moves.h"
#include "store/storage_check.h"
#include "store/sweep.h"

namespace vantrel::store {

namespace {

using logging::Target;
namespace fs = std::filesystem;

// The entries of one item in a batch, and its place among the items to
// commit when it is complete.
struct ItemEntries {
    std::string id;
    Batch entries;
    std::optional<std::size_t> commit_index;
};

// The entries of each item, in the order the items first arrived.
std::vector<ItemEntries> by_item(const Batch& batch) {
    std::vector<ItemEntries> items;
    for (auto* entry : batch) {
        auto item = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == entry->part->id; });
        if (item == items.end()) item = items.insert(items.end(), ItemEntries{entry->part->id, {}, std::nullopt});
        item->entries.push_back(entry);
    }
    return items;
}

}  // namespace

Committer::Committer(std::shared_ptr<platform::StorageGuard> storage, std::shared_ptr<YieldTally> yields,
                     StoreListener listener)
    : storage_(std::move(storage)), yields_(std::move(yields)), listener_(std::move(listener)) {}

bool Committer::keeps_item_notes(const fs::path& folder, const fs::path& write_path) {
    std::lock_guard lock(notes_mutex_);
    if (!notes_tried_ || notes_tried_->first != folder) {
        const bool takes = platform::takes_user_attributes(write_path);
        if (!takes) logging::info(Target::server, "备份磁盘的文件系统不保存扩展属性，文件的校验值只记在数据库中");
        notes_tried_.emplace(folder, takes);
    }
    return notes_tried_->second;
}

Result<Staged> Committer::stage(const fs::path& folder, const ArrivedPart& part, const FileOps& ops,
                                CommitNote* note) {
    bool name_durable = false;
    CommitNote own_note;
    auto staged = stage_under_lock(folder, part, ops, name_durable, own_note);
    if (note) *note = staged && *staged == Staged::committed ? own_note : CommitNote{};
    // A waiting part outlives restarts, so its name must be durable before it
    // is acknowledged; outside the lock, as nothing else depends on it. A
    // commit made the name durable with its journal, and a new item folder's
    // sync made it durable with the folder.
    if (staged && *staged == Staged::waiting && !name_durable) {
        if (auto synced = sync_staged_entry(ops, folder, part); !synced) return synced.error();
    }
    return staged;
}

// The part's outcome, and whether its staged name is durable already.
Result<Staged> Committer::stage_under_lock(const fs::path& folder, const ArrivedPart& part, const FileOps& ops,
                                           bool& name_durable, CommitNote& note) {
    CommitQueue::Entry own{&part, std::nullopt};
    queue_.add(own);
    std::lock_guard lock(commit_lock_);
    const Batch batch = queue_.take(own);
    try {
        if (!batch.empty()) stage_and_commit_batch(folder, ops, batch);
    } catch (...) {
        // The parts of other requests that the batch took still get an answer.
        for (auto* entry : batch) {
            if (!entry->outcome) entry->outcome = Result<Staged>(Error{"the commit was interrupted"});
        }
        throw;
    }
    assert(own.outcome);
    name_durable = own.name_durable;
    note = CommitNote{own.counts_item, own.replaced_original};
    return std::move(*own.outcome);
}

// Moves, stages and commits the batch: what each of its requests would do
// alone, in one holding of the commit lock.
void Committer::stage_and_commit_batch(const fs::path& folder, const FileOps& ops, const Batch& batch) {
    // The disk's refusal is logged by the look at it.
    if (!storage_takes_writes(storage_.get())) {
        return answer_all(batch, Status(Error{"the backup disk takes no writes"}));
    }
    const Batch moved = move_into_staging(ops, folder, batch);
    if (!moved.empty()) stage_and_commit_moved(folder, ops, moved);
    for (const auto* entry : moved) {
        if (!entry->outcome->ok()) {
            logging::error(Target::server, "暂存/落表失败: id={}: {}", entry->part->id, entry->outcome->error().message);
        }
    }
}

// Stages every part of the batch and commits the items they complete, the
// commits sharing their last syncs and one catalogue transaction.
void Committer::stage_and_commit_moved(const fs::path& folder, const FileOps& ops, const Batch& batch) {
    auto connection = catalogue::open_conn(catalogue::catalogue_path(folder));
    if (!connection) return answer_all(batch, connection.error());
    idle_catalogue_.hold(folder);

    std::vector<ItemEntries> items = by_item(stage_rows(*connection, batch));
    std::vector<CompleteItem> complete;
    for (auto& item : items) {
        auto read = catalogue::read_staging_row(*connection, item.id);
        if (!read || !*read) {
            answer_all(item.entries, read ? Status(Error{"staging row missing after upsert"}) : Status(read.error()));
            continue;
        }
        if (!is_complete(**read)) {
            logging::debug(Target::server, "暂存未齐套，等待其余 part: id={}", item.id);
            for (auto* entry : item.entries) entry->outcome = Staged::waiting;
            continue;
        }
        item.commit_index = complete.size();
        complete.push_back({item.id, std::move(**read)});
    }
    if (complete.empty()) return;
    std::vector<std::string> replacing_ids;  // the items whose commit replaced an original
    const auto told = [this, &replacing_ids](const fs::path& shown, catalogue::LibraryItem committed,
                                             bool replaced_original) {
        if (replaced_original) replacing_ids.push_back(committed.id);
        if (listener_) listener_(ItemCommitted{shown, std::move(committed), replaced_original});
    };
    const std::vector<Status> outcomes = commit_items(folder, *connection, ops, complete, told);
    for (const auto& item : items) {
        if (!item.commit_index) continue;
        const Status& outcome = outcomes[*item.commit_index];
        if (!outcome) {
            answer_all(item.entries, outcome);
            continue;
        }
        const bool replaced = std::find(replacing_ids.begin(), replacing_ids.end(), item.id) != replacing_ids.end();
        for (auto* entry : item.entries) entry->outcome = Staged::committed;
        item.entries.front()->counts_item = true;
        item.entries.front()->replaced_original = replaced;
    }
}

std::optional<platform::BackupFolderHandle> Committer::folder_for_writes(const fs::path& folder) const {
    return store::folder_for_writes(storage_.get(), folder);
}

bool Committer::room_for_upload(const fs::path& folder, std::uint64_t declared) {
    return store::room_for_upload(folder, declared, commit_lock_, yields_.get());
}

void Committer::sweep_waiting_parts(const fs::path& folder) {
    std::lock_guard lock(commit_lock_);
    sweep_staging(folder, SweepMoment::running);
}

void Committer::expire_kept_versions(const fs::path& folder, std::int64_t now_seconds) {
    std::lock_guard lock(commit_lock_);
    expire_replaced_versions(folder, now_seconds);
}

std::unique_lock<std::mutex> Committer::pause_commits() { return std::unique_lock(commit_lock_); }

void Committer::release_catalogue() { idle_catalogue_.release(); }

bool Committer::holds_catalogue() const { return idle_catalogue_.holding(); }

std::size_t Committer::queued_parts() const { return queue_.size(); }

}  // namespace vantrel::store

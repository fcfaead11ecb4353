// One served folder's store, made by the service at each start and shared by
// the uploads, the chores, the eject and the folder switch. It owns the
// commit lock and the parts queued for it, the uploads' idle catalogue
// connection, and holds the served folder's disk guard and the tally of kept
// versions that yield room. What other modules must hear of (an item
// committed) leaves through the one listener the service gives it. Any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "catalogue/library_figures.h"
#include "common/result.h"
#include "platform/backup_folder_handle.h"
#include "platform/storage_guard.h"
#include "store/commit_queue.h"
#include "store/file_ops.h"
#include "store/idle_catalogue.h"
#include "store/replaced_versions.h"
#include "store/staged_part.h"

namespace vantrel::store {

// An item committed into `folder` (the folder's own path, not a descriptor's);
// `replaced_original` when the commit replaced an original file of the item
// with other bytes (the earlier one kept as a version).
struct ItemCommitted {
    std::filesystem::path folder;
    catalogue::LibraryItem item;
    bool replaced_original = false;
};

using StoreEvent = std::variant<ItemCommitted>;

// What the commit of a staged part did, for those who count items (the
// backup sessions): several parts of one item may commit it together, and
// only one of them counts it.
struct CommitNote {
    bool counts_item = false;        // this part counts its item as committed
    bool replaced_original = false;  // with counts_item: the commit replaced an original with other bytes
};
// Called on the thread of the operation, under the commit lock: it must not
// wait for the store.
using StoreListener = std::function<void(const StoreEvent&)>;

class Committer {
public:
    // Without a guard every look at the disk passes; without a tally nothing
    // is counted; without a listener nobody hears (tests, benchmarks).
    Committer(std::shared_ptr<platform::StorageGuard> storage, std::shared_ptr<YieldTally> yields,
              StoreListener listener);
    Committer(const Committer&) = delete;
    Committer& operator=(const Committer&) = delete;

    // Stores the part in `folder`, the backup folder that its request took
    // when it began: under the commit lock, moves its file into the item's
    // staging folder (made, and synced into "staging", when new), records
    // the part, and commits its item when complete. Success: `waiting` means
    // the staged file, its name and its staging row are durable; `committed`
    // means the item is committed and durable. An error means the part must
    // be sent again: the backup disk takes no writes, the staging folder or
    // the move failed (the file then stays where it was), the catalogue
    // failed, or a complete item could not be committed (a part missing from
    // staging, a month folder, a move, a sync or the catalogue write failed;
    // what was moved is put back). Each failure is logged here. `note`, when
    // given, tells what the commit did.
    Result<Staged> stage(const std::filesystem::path& folder, const ArrivedPart& part,
                         const FileOps& ops = system_file_ops(), CommitNote* note = nullptr);

    // `folder` opened and confirmed to be the backup disk taking writes
    // (storage_check's folder_for_writes through this store's guard).
    std::optional<platform::BackupFolderHandle> folder_for_writes(const std::filesystem::path& folder) const;
    // Whether a body of `declared` bytes finds room in `folder`, kept
    // versions old enough yielding it under the commit lock (storage_check's
    // room_for_upload, counted in this store's tally).
    bool room_for_upload(const std::filesystem::path& folder, std::uint64_t declared);
    // Whether uploads into `folder` (written through `write_path`, a confirmed
    // descriptor's path) leave the item's note on each file: tried once per
    // folder, by writing and reading back an extended attribute.
    bool keeps_item_notes(const std::filesystem::path& folder, const std::filesystem::path& write_path);
    // The running sweep of the staging area, under the commit lock.
    void sweep_waiting_parts(const std::filesystem::path& folder);
    // The expiry of kept versions, under the commit lock: a commit may be
    // keeping a version meanwhile.
    void expire_kept_versions(const std::filesystem::path& folder, std::int64_t now_seconds);

    // The commit lock, held: no commit is in flight while it is kept and none
    // begins (the eject, a folder switch, a disk accepted, tests).
    [[nodiscard]] std::unique_lock<std::mutex> pause_commits();
    // Closes the idle catalogue connection: before a folder is prepared or
    // switched, and when its disk goes.
    void release_catalogue();
    // Whether the idle catalogue connection is held (tests).
    bool holds_catalogue() const;
    // How many parts wait for the commit lock now (tests).
    std::size_t queued_parts() const;

private:
    Result<Staged> stage_under_lock(const std::filesystem::path& folder, const ArrivedPart& part,
                                    const FileOps& ops, bool& name_durable, CommitNote& note);
    void stage_and_commit_batch(const std::filesystem::path& folder, const FileOps& ops, const Batch& batch);
    void stage_and_commit_moved(const std::filesystem::path& folder, const FileOps& ops, const Batch& batch);

    // Serialises the moves into staging, staging and commit, and the chores
    // that touch staged or kept files; guards no data of its own.
    std::mutex commit_lock_;
    CommitQueue queue_;
    IdleCatalogue idle_catalogue_;
    // Guards notes_tried_: which folder's file system was tried for notes.
    std::mutex notes_mutex_;
    std::optional<std::pair<std::filesystem::path, bool>> notes_tried_;
    const std::shared_ptr<platform::StorageGuard> storage_;
    const std::shared_ptr<YieldTally> yields_;
    const StoreListener listener_;
};

}  // namespace vantrel::store

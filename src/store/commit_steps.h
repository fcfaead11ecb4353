// The steps that move a complete item's parts to their month folders, taken
// by a commit and repeated by the next start for a commit that a crash
// interrupted: each move and its undo, the stored files' times, the month
// folders' syncs, the catalogue row, and the keeping of the item's earlier
// files once the row is written. Under the commit lock, or at a start
// before uploads are accepted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/records.h"
#include "common/result.h"
#include "store/commit_journal.h"
#include "store/file_ops.h"
#include "store/staged_part.h"

namespace vantrel::store {

// One part of a complete item on its way to its month folder.
struct Move {
    PartKind kind = PartKind::Image;
    std::string staged_name;
    std::filesystem::path source;  // in the item's staging folder
    std::string final_name;
    std::filesystem::path destination;    // month folder / final name
    bool replacing = false;  // the destination holds the item's own older file
    bool exchanged = false;  // the destination's old file now lies at source
    bool copy_kept = false;  // without a swap, a copy of the old file went to the versions area
    std::optional<std::filesystem::path> kept_copy;  // that copy, when one was made
    bool done = false;
};

// A stored file's hash row following its file (catalogue/file_hashes): moved
// from one place to another, copied (a kept copy of the file), or forgotten
// (`to` empty: the file is gone).
struct HashFollow {
    std::string from;
    std::string to;
    bool copy = false;
};

// `path` below `folder` as a place of the hashes' table.
std::string place_below(const std::filesystem::path& folder, const std::filesystem::path& path);

// How the hash rows follow a commit's moves, in the order to apply them: each
// part's row from its staged place to its final one; the item's own older
// file, swapped into staging, takes its row there; a kept copy gets a copy.
std::vector<HashFollow> hash_follows_of(const std::filesystem::path& folder, const std::vector<Move>& moves);

// Applies `follows` on `connection`, inside the caller's transaction.
Status apply_hash_follows(catalogue::Connection& connection, const std::vector<HashFollow>& follows);

// Applies `follows` in a transaction of their own; a failure is logged and
// leaves rows that name no file, which nobody reads back.
void record_hash_follows(catalogue::Connection& connection, const std::vector<HashFollow>& follows);

// The folder of a kind's month folders: "origin", or "compressed" for previews.
std::filesystem::path kind_dir(const std::filesystem::path& folder, PartKind kind);

bool something_at(const std::filesystem::path& path);

// 0 when `path` cannot be read.
std::uint64_t inode_of(const std::filesystem::path& path);

// Moves one part; the item's own older file at the destination is swapped
// in, so that its old content can be put back, and kept once committed.
Status perform(const FileOps& ops, const std::filesystem::path& folder, Move& move);

// Undoes the moves made so far, newest first: moved files go back to staging
// and swapped-out files to their month folders. True when nothing is left
// moved.
bool undo(const FileOps& ops, std::vector<Move>& moves);

// Sets the stored files' modification times to the item's file date; a
// failure is logged and changes nothing else.
void set_file_times(const FileOps& ops, const std::string& id, const std::optional<std::string>& file_date,
                    const std::vector<Move>& moves);

// Makes the moves durable: the month folders they entered, and the folders
// that hold month folders made by this commit (`new_parents`). The files'
// data is durable since their uploads, and a rename does not change it. The
// folder they left needs no sync: a staged name that comes back after a
// power cut is named by no staging row and goes at the next start.
Status sync_moves(const FileOps& ops, const std::vector<Move>& moves,
                  const std::vector<std::filesystem::path>& new_parents);

// The catalogue row of a commit: the journal holds every value of it.
catalogue::FileRecord record_of(const CommitJournal& journal);

std::filesystem::path superseded_path(const std::filesystem::path& folder, const JournalSuperseded& file);

// Moves the item's earlier files that its new row no longer names into the
// versions area; true when none is left in its month folder. Counts in
// `originals_kept`, when given, the originals (not previews) moved.
bool keep_superseded(const FileOps& ops, const std::filesystem::path& folder,
                     const std::vector<JournalSuperseded>& superseded, std::size_t* originals_kept = nullptr,
                     std::vector<HashFollow>* follows = nullptr);

// After the catalogue write: the item's earlier files that were swapped out
// go to the versions area (unless their bytes did not change), and so do
// those that the new row no longer names; then the journal and the item's
// staging folder go. Keeping comes before the journal goes, so that after a
// crash the next start finds the earlier files by the journal and keeps them
// then; a file that cannot be kept leaves the journal in place for the same
// reason. True when an earlier original (not a preview) of the item was
// kept: the commit replaced an original file the person had. The hash rows
// of the kept files follow them into the versions area through `follows`.
bool clean_up_committed(const FileOps& ops, const std::filesystem::path& folder, const std::filesystem::path& item_dir,
                        const std::vector<Move>& moves, const std::vector<JournalSuperseded>& superseded,
                        std::vector<HashFollow>& follows);

}  // namespace vantrel::store

// The arrived parts' way into the staging area, under the commit lock: each
// part's file moved into its item's staging folder (made, and synced into
// "staging", when new), and its staging row written. A waiting part is
// acknowledged only once its staged name is durable. Each function answers
// the entries it fails (their outcome set and logged) and returns the rest.
#pragma once

#include <filesystem>

#include "catalogue/sqlite.h"
#include "common/result.h"
#include "store/commit_queue.h"
#include "store/file_ops.h"
#include "store/staged_part.h"

namespace vantrel::store {

// Moves each part of `batch` into its item's staging folder, then syncs the
// new item folders and "staging" together, one wait for all: the new
// folders' names, and the names of the parts in them, which then need no
// sync of their own while they wait. A part whose move fails stays where it
// was.
Batch move_into_staging(const FileOps& ops, const std::filesystem::path& folder, const Batch& batch);

// Writes the staging rows of the batch in one transaction; when that fails,
// each row alone.
Batch stage_rows(catalogue::Connection& connection, const Batch& batch);

// Makes a waiting part's staged name durable. A folder that a commit of the
// item took meanwhile was synced by the commit.
Status sync_staged_entry(const FileOps& ops, const std::filesystem::path& folder, const ArrivedPart& part);

}  // namespace vantrel::store

// The commit of complete items: each item's parts leave its staging folder
// for their month folders under final names that no other item uses, and
// the item gets its catalogue row, durable before the upload that completed
// it is answered. Items that complete together commit as one group. Under
// the commit lock; failures are result values, one per item.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/library_figures.h"
#include "catalogue/records.h"
#include "catalogue/sqlite.h"
#include "common/result.h"
#include "store/file_ops.h"

namespace vantrel::store {

// True when the row holds every part its origin type requires.
bool is_complete(const catalogue::StagingRow& row);

struct CompleteItem {
    std::string id;
    catalogue::StagingRow row;
};

// Told of each item committed: the backup folder by its own path, the item,
// and whether the commit replaced an original file of it with other bytes
// (its earlier version kept).
using OnCommitted = std::function<void(const std::filesystem::path& folder, catalogue::LibraryItem item,
                                       bool replaced_original)>;

// Commits `items` (each complete) into `folder` through `connection`. The
// outcome of each, in their order: success means the item is committed and
// durable; a failure means nothing of it was moved (or every move was put
// back), its staging row and parts wait for a retry, and the failure is
// logged where it arose.
std::vector<Status> commit_items(const std::filesystem::path& folder, catalogue::Connection& connection,
                                 const FileOps& ops, const std::vector<CompleteItem>& items,
                                 const OnCommitted& on_committed);

}  // namespace vantrel::store

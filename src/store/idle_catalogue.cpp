/*
 * Keeps one open catalogue connection together with the folder handle that its path runs through,
 * both behind one mutex. The shown folder path is filled in only once both are held, so hold() can
 * tell whether it has anything to do.
 */
#include "store/idle_catalogue.h"

#include "catalogue/database.h"
#include "catalogue/layout.h"

namespace vantrel::store {

void IdleCatalogue::hold(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    if (connection_ && folder_ == platform::shown_path(folder)) return;
    // The connection goes before the handle it was opened through.
    connection_.reset();
    handle_.reset();
    folder_.clear();
    auto handle = platform::BackupFolderHandle::open(folder);
    if (!handle) return;
    auto opened = catalogue::open_bare(catalogue::catalogue_path(handle->path()));
    // A connection takes part in the WAL only once it has read the file.
    if (!opened || !opened->query_int64("SELECT COUNT(*) FROM sqlite_master")) return;
    handle_.emplace(std::move(*handle));
    connection_.emplace(std::move(opened).value());
    folder_ = handle_->shown();
}

void IdleCatalogue::release() {
    std::lock_guard lock(mutex_);
    connection_.reset();
    handle_.reset();
    folder_.clear();
}

bool IdleCatalogue::holding() const {
    std::lock_guard lock(mutex_);
    return connection_.has_value();
}

}  // namespace vantrel::store

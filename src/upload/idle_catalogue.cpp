#include "upload/idle_catalogue.h"

#include "catalogue/database.h"

namespace vantrel::upload {

void IdleCatalogue::hold(const std::filesystem::path& catalogue) {
    std::lock_guard lock(mutex_);
    if (connection_ && path_ == catalogue) return;
    connection_.reset();
    auto opened = catalogue::open_bare(catalogue);
    // A connection takes part in the WAL only once it has read the file.
    if (!opened || !opened->query_int64("SELECT COUNT(*) FROM sqlite_master")) return;
    connection_.emplace(std::move(opened).value());
    path_ = catalogue;
}

void IdleCatalogue::release() {
    std::lock_guard lock(mutex_);
    connection_.reset();
    path_.clear();
}

}  // namespace vantrel::upload

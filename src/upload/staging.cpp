#include "upload/staging.h"

#include "catalogue/database.h"
#include "catalogue/layout.h"

namespace vantrel::upload {

void clear_staging(const std::filesystem::path& folder) {
    if (auto connection = catalogue::open_conn(catalogue::catalogue_path(folder))) {
        (void)connection->execute_batch("DELETE FROM staging");
    }
    std::error_code ec;
    std::filesystem::directory_iterator entries(folder / std::string(catalogue::staging_dir_name), ec);
    if (ec) return;
    for (const auto& entry : entries) {
        std::error_code ignored;
        std::filesystem::remove(entry.path(), ignored);
    }
}

}  // namespace vantrel::upload

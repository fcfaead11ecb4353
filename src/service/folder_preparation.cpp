#include "service/folder_preparation.h"

#include "catalogue/consistency.h"
#include "catalogue/layout.h"
#include "catalogue/migrate.h"
#include "catalogue/storage.h"
#include "store/replaced_versions.h"
#include "store/recovery.h"
#include "store/sweep.h"

namespace vantrel::service {

Status prepare_folder(const std::filesystem::path& folder, const platform::FileSystemProbe& probe) {
    // The month folders are listed while the catalogue is verified; the
    // steps below that move files in are seen by the listing's own checks.
    catalogue::StoredFileListings listings(folder);
    if (auto prepared = catalogue::init_storage(folder, listings, probe); !prepared) return prepared;
    // Commits that a crash cut short are settled before the staging area
    // they journal in is swept.
    store::finish_interrupted_commits(folder);
    store::sweep_staging(folder, store::SweepMoment::start);
    store::expire_replaced_versions(folder, catalogue::now_unix_seconds());
    const auto catalogue = catalogue::catalogue_path(folder);
    catalogue::migrate_from_json(folder, catalogue);
    catalogue::check_file_list(catalogue, listings);
    return {};
}

}  // namespace vantrel::service

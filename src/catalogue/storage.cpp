/*
 * Prepares the storage folder in a fixed order: directories, check and repair of the catalogue,
 * its tables, then its name indexes. Only a directory failure is returned; later ones leave the
 * result a success.
 */
#include "catalogue/storage.h"

#include "catalogue/database.h"
#include "catalogue/integrity.h"
#include "catalogue/layout.h"
#include "logging/log.h"
#include "platform/directories.h"

namespace vantrel::catalogue {

Status init_storage(const std::filesystem::path& folder, const platform::FileSystemProbe& probe) {
    // Starts listing in the background at once, while the directories are still being made.
    StoredFileListings listings(folder);
    return init_storage(folder, listings, probe);
}

Status init_storage(const std::filesystem::path& folder, StoredFileListings& listings,
                    const platform::FileSystemProbe& probe) {
    for (std::string_view name : {origin_dir_name, compressed_dir_name, staging_dir_name}) {
        if (auto made = platform::create_directories(folder / std::string(name)); !made) return made.error();
    }

    const auto catalogue = catalogue_path(folder);
    // A damaged catalogue is set aside before anything writes to it.
    (void)check_and_repair_database(catalogue, listings);
    if (auto initialised = init_database(catalogue, probe); !initialised) {
        logging::error(logging::Target::server, "数据库初始化失败: {}", initialised.error().message);
        // Without an initialised catalogue the index step is skipped.
        return {};
    }
    // A catalogue of an older version gets its name indexes at its first start.
    auto indexed = [&]() -> Status {
        // The lambda closes this connection before the outcome is logged and joins both failures
        // into one status.
        auto connection = open_conn(catalogue);
        if (!connection) return connection.error();
        return create_name_indexes(*connection);
    }();
    if (!indexed) logging::error(logging::Target::server, "创建索引失败: {}", indexed.error().message);
    return {};
}

}  // namespace vantrel::catalogue

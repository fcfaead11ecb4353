// Runs one of the start-up catalogue passes on a backup folder, for the
// timing script: "startup <folder>" runs the checks of a service start,
// "rebuild <folder>" rebuilds the catalogue from the stored files. Prints the
// catalogue's record count afterwards so that the script can check the work.
// "index <folder>" creates the name indexes that a start creates on a
// catalogue that lacks them. "count <folder>" counts the library as serving a
// folder does (count_library) and prints its items and bytes instead.
#include <cstdio>
#include <string_view>

#include "catalogue/consistency.h"
#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/library_figures.h"
#include "catalogue/migrate.h"
#include "catalogue/rebuild.h"
#include "catalogue/sqlite.h"
#include "catalogue/storage.h"
#include "catalogue/stored_file_listing.h"
#include "logging/log.h"

namespace {

using namespace vantrel;

int usage() {
    std::fputs("usage: catalogue_bench startup|rebuild|index|count <backup folder>\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    const std::string_view mode = argv[1];
    const std::filesystem::path folder = argv[2];
    const auto catalogue = catalogue::catalogue_path(folder);
    if (auto installed = logging::install({}); !installed) {
        std::fprintf(stderr, "%s\n", installed.error().message.c_str());
        return 1;
    }

    if (mode == "startup") {
        // As a start prepares the folder: the month folders listed while the catalogue is verified.
        catalogue::StoredFileListings listings(folder);
        if (auto prepared = catalogue::init_storage(folder, listings); !prepared) {
            std::fprintf(stderr, "init_storage: %s\n", prepared.error().message.c_str());
            return 1;
        }
        catalogue::migrate_from_json(folder, catalogue);
        catalogue::check_file_list(catalogue, listings);
    } else if (mode == "rebuild") {
        if (!catalogue::rebuild_from_filesystem(catalogue, folder)) return 1;
    } else if (mode == "index") {
        auto connection = catalogue::open_conn(catalogue);
        if (!connection) return 1;
        if (auto indexed = catalogue::create_name_indexes(*connection); !indexed) {
            std::fprintf(stderr, "create_name_indexes: %s\n", indexed.error().message.c_str());
            return 1;
        }
    } else if (mode == "count") {
        auto count = catalogue::count_library(folder);
        if (!count) {
            std::fprintf(stderr, "count_library: %s\n", count.error().message.c_str());
            return 1;
        }
        std::printf("items=%llu bytes=%llu\n", static_cast<unsigned long long>(count->figures.items),
                    static_cast<unsigned long long>(count->figures.total_bytes));
        return 0;
    } else {
        return usage();
    }

    auto connection = catalogue::Connection::open(catalogue);
    if (!connection) return 1;
    auto count = connection->query_int64("SELECT COUNT(*) FROM files");
    if (!count) return 1;
    std::printf("records=%lld\n", static_cast<long long>(*count));
    return 0;
}

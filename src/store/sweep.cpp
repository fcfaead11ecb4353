#include "store/sweep.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "logging/log.h"
#include "store/staged_part.h"

namespace vantrel::store {

namespace {

namespace fs = std::filesystem;
using logging::Target;

// The staged names that each waiting item's staging folder should hold, by
// folder name; absent when the staging table cannot be read.
using WaitingParts = std::map<std::string, std::set<std::string>>;

std::optional<WaitingParts> waiting_parts(catalogue::Connection& connection, const fs::path& staging) {
    auto items = catalogue::list_waiting_items(connection);
    if (!items) return std::nullopt;
    WaitingParts parts;
    for (auto& item : *items) {
        auto& names = parts[item_staging_dir(staging, item.id).filename().string()];
        names.insert(item.staged_names.begin(), item.staged_names.end());
    }
    return parts;
}

bool untouched_for_the_keep_time(const fs::path& path) {
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    return !ec && fs::file_time_type::clock::now() - written > catalogue::keep_time;
}

// Removes the upload temporary files of `folder`: every one at a start,
// where each belongs to a request that a crash cut short and was never
// acknowledged; the untouched ones while the service runs.
std::size_t remove_upload_temp_files(const fs::path& folder, SweepMoment moment) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator entries(folder, ec), end; !ec && entries != end; entries.increment(ec)) {
        if (!entries->path().filename().string().starts_with(upload_temp_prefix)) continue;
        if (moment == SweepMoment::running && !untouched_for_the_keep_time(entries->path())) continue;
        std::error_code ignored;
        fs::remove(entries->path(), ignored);
        ++removed;
    }
    return removed;
}

// At a start, the files of a waiting item's folder that its row does not
// name: the journal and the older files swapped out by a finished commit.
void remove_unnamed_files(const fs::path& item_dir, const std::set<std::string>& names) {
    std::error_code listing;
    for (fs::directory_iterator files(item_dir, listing), done; !listing && files != done; files.increment(listing)) {
        std::error_code ignored;
        if (!names.contains(files->path().filename().string())) fs::remove_all(files->path(), ignored);
    }
}

}  // namespace

void sweep_staging(const fs::path& folder, SweepMoment moment) {
    const bool at_start = moment == SweepMoment::start;
    if (at_start) remove_upload_temp_files(folder, moment);
    auto connection = catalogue::open_conn(catalogue::catalogue_path(folder));
    if (!connection) return;
    const fs::path staging = catalogue::staging_dir(folder);
    // While running, what waited before the expiry tells the items given up
    // from entries still being written; at a start both go alike.
    const auto before = at_start ? std::nullopt : waiting_parts(*connection, staging);
    if (auto expired = catalogue::drop_expired_staging_rows(*connection); !expired) {
        logging::warn(Target::server, "清理过期暂存失败: {}", expired.error().message);
        if (!at_start) return;
    }
    const auto waiting = waiting_parts(*connection, staging);
    // Without the staging table nobody can tell which files were acknowledged.
    if (!waiting || (!at_start && !before)) return;

    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator items(staging, ec), end; !ec && items != end; items.increment(ec)) {
        std::error_code ignored;
        const std::string name = items->path().filename().string();
        const auto item = waiting->find(name);
        if (item != waiting->end() && (!at_start || items->is_directory(ignored))) {
            if (at_start) remove_unnamed_files(items->path(), item->second);
            continue;
        }
        const bool given_up = before && before->contains(name);
        if (!at_start && !given_up && !untouched_for_the_keep_time(items->path())) continue;
        fs::remove_all(items->path(), ignored);
        ++removed;
    }
    if (at_start) return;
    removed += remove_upload_temp_files(folder, moment);
    if (removed > 0) {
        logging::info(Target::server, "已清理等待超过 {} 天的暂存: {} 项", catalogue::keep_time.count(), removed);
    }
}

}  // namespace vantrel::store

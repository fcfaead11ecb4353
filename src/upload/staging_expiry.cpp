/*
 * Lists the items that wait in the catalogue before and after the expired rows are dropped, and
 * removes the staging folders of those that left the list. Rows go before folders, so a stop in
 * between leaves a folder without a row, which a later run can remove by age, and not a row whose
 * files are gone. A last sweep removes old upload temporary files from the backup folder itself.
 */
#include "upload/staging_expiry.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "logging/log.h"
#include "upload/staging.h"

namespace vantrel::upload {

namespace fs = std::filesystem;
using logging::Target;

namespace {

constexpr auto waiting_limit = std::chrono::hours(24 * 30);

// A time that cannot be read counts as recent, so the entry is kept. With the limit at 720 hours,
// an entry written 29 days ago stays and one written 31 days ago goes.
bool untouched_for_the_limit(const fs::path& path) {
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    return !ec && fs::file_time_type::clock::now() - written > waiting_limit;
}

// The staging folder names of the items that wait, by id.
std::optional<std::set<std::string>> waiting_folders(catalogue::Connection& connection, const fs::path& staging) {
    auto items = catalogue::list_waiting_items(connection);
    if (!items) return std::nullopt;
    std::set<std::string> names;
    for (const auto& item : *items) names.insert(item_staging_dir(staging, item.id).filename().string());
    return names;
}

}  // namespace

void expire_waiting_parts(const fs::path& folder, std::mutex& commit_lock) {
    std::lock_guard lock(commit_lock);
    const fs::path staging = folder / std::string(catalogue::staging_dir_name);
    auto connection = catalogue::open_conn(catalogue::catalogue_path(folder));
    if (!connection) return;
    const auto before = waiting_folders(*connection, staging);
    if (auto expired = catalogue::drop_expired_staging_rows(*connection); !expired) {
        logging::warn(Target::server, "清理过期暂存失败: {}", expired.error().message);
        return;
    }
    // Read again after the drop: an id in the first list only is one that this run gave up.
    const auto after = waiting_folders(*connection, staging);
    // Without the staging table nobody can tell which files were acknowledged.
    if (!before || !after) return;

    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator items(staging, ec), end; !ec && items != end; items.increment(ec)) {
        const std::string name = items->path().filename().string();
        const bool given_up = before->contains(name) && !after->contains(name);
        // A folder that had no row even before the drop has only its age to go by, so a recent one
        // stays.
        const bool unnamed_and_old = !before->contains(name) && untouched_for_the_limit(items->path());
        if (!given_up && !unnamed_and_old) continue;
        std::error_code ignored;
        fs::remove_all(items->path(), ignored);
        ++removed;
    }
    for (fs::directory_iterator entries(folder, ec), end; !ec && entries != end; entries.increment(ec)) {
        if (entries->path().filename().string().starts_with(upload_temp_prefix) &&
            untouched_for_the_limit(entries->path())) {
            std::error_code ignored;
            fs::remove(entries->path(), ignored);
            ++removed;
        }
    }
    if (removed > 0) logging::info(Target::server, "已清理等待超过 30 天的暂存: {} 项", removed);
}

}  // namespace vantrel::upload

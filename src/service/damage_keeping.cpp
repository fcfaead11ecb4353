/*
 * Keeps the evidence of damaged files and lets the person have an item sent again. Files found by
 * a verification are first compared with the damage records in the catalogue, then the new ones
 * are copied aside and recorded while commits are paused, and finally told as one notice. Those
 * records are also what the window's list is built from, and a resend changes what the list shows
 * for its item. Writing needs the running store and a folder handle from it; reading the list
 * needs neither.
 */
#include "service/damage_keeping.h"

#include <algorithm>
#include <map>

#include "catalogue/damage_records.h"
#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "common/unicode.h"
#include "logging/log.h"
#include "service/notices.h"
#include "service/service_state.h"
#include "store/committer.h"
#include "store/damaged_files.h"

namespace vantrel::service {

namespace {

using logging::Target;
namespace fs = std::filesystem;

std::string file_name_of(const std::string& place) { return fs::path(place).filename().string(); }

}  // namespace

namespace {

// The damaged files not kept yet: a file found again by a later pass, with
// the same bytes and its copy kept, is neither copied nor told again.
std::vector<catalogue::DamagedFile> not_yet_kept(const fs::path& folder,
                                                 const std::vector<catalogue::DamagedFile>& damaged) {
    // If the catalogue cannot be opened or read, everything counts as new: a file may then be
    // copied and told twice, but none is passed over.
    auto connection = catalogue::open_for_reading(catalogue::catalogue_path(folder));
    if (!connection) return damaged;
    auto records = catalogue::list_damage(*connection);
    if (!records) return damaged;
    std::vector<catalogue::DamagedFile> fresh;
    for (const auto& file : damaged) {
        // All three must hold. A file whose bytes changed again has another found value, and one
        // recorded without a copy has r.copy empty; both count as new, so a failed copy is tried
        // again at the next pass.
        const bool kept = std::any_of(records->begin(), records->end(), [&](const catalogue::DamageRecord& r) {
            return r.place == file.place && r.found == file.found && r.copy;
        });
        if (!kept) fresh.push_back(file);
    }
    return fresh;
}

}  // namespace

// Ends early when nothing is new, so a repeated pass over known damage stays silent. The notice at
// the end goes out even when copying or recording failed, because the damage itself is real either
// way.
void keep_found_damage(ServiceState& state, const fs::path& folder, const std::vector<catalogue::DamagedFile>& found) {
    const auto damaged = not_yet_kept(folder, found);
    if (damaged.empty()) return;
    std::vector<std::string> names;
    for (const auto& file : damaged) {
        logging::error(Target::lib, "文件已损坏: {}（应为 {}，读得 {}）", file.place, file.expected, file.found);
        names.push_back(to_valid_utf8(file_name_of(file.place)));
    }
    const auto store = state.committer();
    // Without a store or a writable folder nothing is recorded, so a later pass finds these files
    // new and tries again.
    auto handle = store ? store->folder_for_writes(folder) : std::nullopt;
    if (!handle) {
        logging::warn(Target::lib, "备份磁盘不能写入，损坏的文件暂不另存: {} 个", damaged.size());
    } else {
        // Held until the end of this block, over the cleaning, all copies and all records, and
        // released before the notice is told.
        const auto paused = store->pause_commits();
        store::clear_unfinished_copies(handle->path());
        auto connection = catalogue::open_conn(catalogue::catalogue_path(handle->path()));
        for (const auto& file : damaged) {
            auto copy = store::keep_damaged_copy(store::system_file_ops(), handle->path(), file.place);
            if (!copy) logging::error(Target::lib, "另存损坏的文件失败: {}: {}", file.place, copy.error().message);
            // The copy is made before this test, so the bytes are kept even when the catalogue
            // cannot be opened. That failure is logged once after the loop, not for each file.
            if (!connection) continue;
            const catalogue::DamageRecord record{file.place, file.item_id, file.expected, file.found,
                                                 catalogue::now_unix_seconds(),
                                                 copy ? std::optional<std::string>(*copy) : std::nullopt, std::nullopt};
            // A failed record is logged and the loop goes on with the next file.
            if (auto recorded = catalogue::record_damage(*connection, record); !recorded) {
                logging::error(Target::lib, "记录损坏的文件失败: {}: {}", file.place, recorded.error().message);
            }
        }
        if (!connection) logging::error(Target::lib, "记录损坏的文件失败: {}", connection.error().message);
    }
    state.notices().tell(damaged_files_notice(names));
}

void tell_verification_braked(ServiceState& state, const catalogue::VerifyPass& pass) {
    state.notices().tell(verification_braked_notice(pass.damaged.size(), pass.files_read));
}

// Null means no folder is chosen, while an unreadable catalogue gives an empty list.
nlohmann::ordered_json get_damaged_items(const ServiceState& state) {
    if (!state.folder_chosen()) return nullptr;
    const fs::path folder = state.folder()->get();
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    auto connection = catalogue::open_for_reading(catalogue::catalogue_path(folder));
    if (!connection) return {{"items", items}};
    auto records = catalogue::list_damage(*connection);
    if (!records) return {{"items", items}};
    // One entry per item, in the order of its newest damage.
    std::vector<std::string> order;
    // The map finds an item's entry by id but sorts by it, so the order vector remembers when each
    // id first appeared.
    std::map<std::string, nlohmann::ordered_json> by_item;
    for (const auto& record : *records) {
        const std::string id = record.item_id.value_or("");
        // The first record of an item sets its time and state; later ones only add a file name.
        // Records of items A, B, A give two entries: A with two names, then B with one. Records
        // without an item id share a single entry.
        auto [entry, fresh] = by_item.try_emplace(id);
        if (fresh) {
            order.push_back(id);
            std::string item_state = "damaged";
            if (record.resend_at) {
                // Once a resend was chosen, stored names in the catalogue mean the item has
                // arrived again. A failed read counts as still waiting.
                auto names = catalogue::read_stored_names(*connection, id);
                item_state = names && *names ? "whole" : "resend";
            }
            entry->second = {{"id", to_valid_utf8(id)}, {"names", nlohmann::ordered_json::array()},
                             {"found_at", record.found_at}, {"state", item_state}};
        }
        entry->second["names"].push_back(to_valid_utf8(file_name_of(record.place)));
    }
    for (const auto& id : order) items.push_back(by_item[id]);
    return {{"items", items}};
}

// Needs the running store and a disk that takes writes. A failure on the way returns before the
// library count is restarted.
Result<nlohmann::ordered_json> resend_damaged_item(ServiceState& state, const std::string& id) {
    const auto store = state.committer();
    if (!store) return Error{"备份服务未运行"};
    const fs::path folder = state.folder()->get();
    auto handle = store->folder_for_writes(folder);
    if (!handle) return Error{"备份磁盘不能写入"};
    {
        const auto paused = store->pause_commits();
        auto connection = catalogue::open_conn(catalogue::catalogue_path(handle->path()));
        if (!connection) return connection.error();
        if (auto resent = store::resend_damaged_item(store::system_file_ops(), handle->path(), *connection, id,
                                                     catalogue::now_unix_seconds());
            !resent) {
            logging::error(Target::lib, "让手机重新发送失败: id={}: {}", id, resent.error().message);
            return resent.error();
        }
        // The item left the library: counted afresh, no commit between.
        state.library()->begin_count(folder);
    }
    // Called after the block has ended the pause, so commits are not held up while the library is
    // counted. The list is then read anew and shows the item's changed state.
    state.count_library_in_background(folder);
    return get_damaged_items(state);
}

}  // namespace vantrel::service

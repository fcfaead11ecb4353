/*
 * Turns the service's state into the JSON the window shows, each function building a fresh answer
 * from what the state's library, storage check, folder or transfer list gives at the call. An
 * absent value becomes null, so the keys of an object stay the same whatever is known.
 */
#include "service/window_figures.h"

namespace vantrel::service {

namespace {

nlohmann::ordered_json optional_json(const auto& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const catalogue::LibraryFigures& figures) {
    nlohmann::ordered_json json;
    json["revision"] = figures.revision;
    json["items"] = figures.items;
    json["photos"] = figures.photos;
    json["videos"] = figures.videos;
    json["live_photos"] = figures.live_photos;
    json["other_items"] = figures.other_items;
    json["total_bytes"] = figures.total_bytes;
    json["newest_at"] = optional_json(figures.newest_at);
    // A reference into json: ordered_json keeps its members in a vector, so a key added to json
    // after this line could leave it dangling. "newest" must stay the last key.
    auto& newest = json["newest"] = nlohmann::ordered_json::array();
    for (const auto& item : figures.newest) {
        nlohmann::ordered_json entry;
        entry["id"] = item.id;
        entry["kind"] = catalogue::kind_name(item.kind);
        entry["preview"] = optional_json(item.preview);
        entry["backed_up_at"] = item.backed_up_at;
        newest.push_back(std::move(entry));
    }
    return json;
}

nlohmann::ordered_json get_library_overview(const ServiceState& state) {
    if (!state.running()) return nullptr;
    const auto figures = state.library()->figures();
    if (!figures) return nullptr;
    return to_json(*figures);
}

bool low_on_space(const platform::DiskSpace& space) {
    constexpr std::uint64_t two_gib = 2ULL * 1024 * 1024 * 1024;
    // The two limits meet at 40 GiB, whose twentieth is 2 GiB. Below that size the fixed limit
    // decides; above it the share does: 4 GiB free of 100 GiB is low, being under 5 GiB.
    return space.free_bytes < two_gib || space.free_bytes < space.total_bytes / 20;
}

Result<nlohmann::ordered_json> get_disk_space(const ServiceState& state) {
    if (!state.folder_chosen()) return nlohmann::ordered_json(nullptr);
    // While serving, the window also shows whether the disk is there and writable.
    const auto condition = state.running() ? state.storage()->check() : platform::StorageCondition::writable;
    nlohmann::ordered_json json;
    if (platform::is_away(condition)) {
        // The path now leads to the disk underneath, or to another disk: its room says nothing.
        json["free_bytes"] = 0;
        json["total_bytes"] = 0;
        // Set directly, since low_on_space() would call a room of 0 low and the window would warn
        // of a full disk.
        json["low"] = false;
    } else {
        auto space = platform::disk_space(state.folder()->get());
        // The system's error code is kept beside the longer text.
        if (!space) return Error{"无法读取剩余空间: " + space.error().message, space.error().code};
        json["free_bytes"] = space->free_bytes;
        json["total_bytes"] = space->total_bytes;
        json["low"] = low_on_space(*space);
    }
    json["storage"] = platform::describe(condition);
    return json;
}

nlohmann::ordered_json get_transfers(const ServiceState& state) {
    auto json = nlohmann::ordered_json::array();
    for (const auto& transfer : state.transfers()->list()) {
        nlohmann::ordered_json entry;
        entry["direction"] = transfer.direction == http_api::TransferDirection::upload ? "upload" : "download";
        entry["name"] = transfer.name;
        entry["bytes"] = transfer.bytes;
        entry["total"] = optional_json(transfer.total);
        json.push_back(std::move(entry));
    }
    return json;
}

}  // namespace vantrel::service

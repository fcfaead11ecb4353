/*
 * Judges the service's condition afresh at each call and names it for the window.
 * current_condition asks ServiceState whether the service runs; if not, when_stopped explains why,
 * otherwise the disk's check and then its free space decide. Nothing is stored here, so two calls
 * in a row may differ. to_json turns the result into strings through kind_name and reason_name.
 */
#include "service/service_condition.h"

#include "platform/disk_space.h"
#include "store/storage_check.h"

namespace vantrel::service {

namespace {

// A refused start is reported ahead of an awaited disk when both are set, since it needs the
// person to act.
ServiceCondition when_stopped(const ServiceState& state) {
    if (auto refusal = state.start_refusal()) {
        const auto reason = refusal->cause == StartRefusal::Cause::folder_held ? ConditionReason::folder_held
                            : refusal->cause == StartRefusal::Cause::port_held ? ConditionReason::port_held
                                                                                 : ConditionReason::start_refused;
        return {ConditionKind::failed, reason, std::move(refusal->text)};
    }
    if (auto awaited = state.awaited_disk()) {
        return {ConditionKind::paused, ConditionReason::waiting_for_disk, std::move(*awaited)};
    }
    // The default value: stopped, with no reason.
    return {};
}

// No upload of any size fits: what is left is the store's own margin.
bool out_of_room(const std::filesystem::path& folder) {
    // When the space cannot be read, the answer is false, so a failed look is not shown as a full
    // disk.
    const auto space = platform::disk_space(folder);
    return space && !store::room_for(1, *space);
}

}  // namespace

ServiceCondition current_condition(const ServiceState& state) {
    if (!state.running()) return when_stopped(state);
    switch (state.storage()->check()) {
    case platform::StorageCondition::disconnected:
        return {ConditionKind::paused, ConditionReason::disk_gone, {}};
    case platform::StorageCondition::foreign:
        return {ConditionKind::paused, ConditionReason::not_backup_disk, {}};
    case platform::StorageCondition::read_only:
        return {ConditionKind::restore_only, ConditionReason::read_only, {}};
    case platform::StorageCondition::writable:
        break;
    }
    // The room is asked only of a writable disk, so a read-only or missing one keeps its own
    // reason.
    if (out_of_room(state.folder()->get())) return {ConditionKind::failed, ConditionReason::no_room, {}};
    return {ConditionKind::running, ConditionReason::none, {}};
}

std::string_view kind_name(ConditionKind kind) {
    switch (kind) {
    case ConditionKind::stopped: return "stopped";
    case ConditionKind::running: return "running";
    case ConditionKind::paused: return "paused";
    case ConditionKind::restore_only: return "restore_only";
    case ConditionKind::failed: return "failed";
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // about a new kind left out.
    return "stopped";
}

std::string_view reason_name(ConditionReason reason) {
    switch (reason) {
    case ConditionReason::none: return "";
    case ConditionReason::disk_gone: return "disk_gone";
    case ConditionReason::waiting_for_disk: return "waiting_for_disk";
    case ConditionReason::not_backup_disk: return "not_backup_disk";
    case ConditionReason::read_only: return "read_only";
    case ConditionReason::no_room: return "no_room";
    case ConditionReason::port_held: return "port_held";
    case ConditionReason::folder_held: return "folder_held";
    case ConditionReason::start_refused: return "start_refused";
    }
    return "";
}

nlohmann::ordered_json to_json(const ServiceCondition& condition) {
    nlohmann::ordered_json json;
    json["state"] = kind_name(condition.kind);
    // reason_name gives an empty string for none, and this test turns it into null.
    json["reason"] = condition.reason == ConditionReason::none ? nlohmann::ordered_json(nullptr)
                                                               : nlohmann::ordered_json(reason_name(condition.reason));
    json["detail"] = condition.detail.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(condition.detail);
    return json;
}

}  // namespace vantrel::service

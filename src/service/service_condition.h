// The service's condition in one word for the person at the computer:
// whether backups go on now, and when they do not, why and what brings them
// back. The window's status card, its big button and the background
// service's log follow it; the phone's replies and /ping do not change with
// it. Any thread; a look costs a check of the disk and a statfs.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "service/service_state.h"

namespace vantrel::service {

enum class ConditionKind {
    stopped,       // not started, nothing in the way
    running,       // backups go on
    paused,        // backups wait for the disk; they go on by themselves once it is back
    restore_only,  // the phone may list and download, not upload
    failed,        // backups cannot go on until the person acts
};

enum class ConditionReason {
    none,
    disk_gone,         // paused: the served disk went away
    waiting_for_disk,  // paused: the background service waits for its remembered disk
    not_backup_disk,   // paused: another disk is at the folder's place
    read_only,         // restore only
    no_room,           // failed: no upload fits on the disk any more
    port_held,         // failed: another program listens on the service's port
    folder_held,       // failed: another service uses the folder
    start_refused,     // failed: the last start was refused for another reason
};

struct ServiceCondition {
    ConditionKind kind = ConditionKind::stopped;
    ConditionReason reason = ConditionReason::none;
    // What the person reads beside it: the refusal's or the wait's own words.
    std::string detail;
};

ServiceCondition current_condition(const ServiceState& state);

std::string_view kind_name(ConditionKind kind);
std::string_view reason_name(ConditionReason reason);

// {"state", "reason" (null for none), "detail" (null when empty)}.
nlohmann::ordered_json to_json(const ServiceCondition& condition);

}  // namespace vantrel::service

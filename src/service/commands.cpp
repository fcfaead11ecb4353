/*
 * Answers the window's commands: dispatch_command looks a name up in one table, wraps the JSON
 * arguments and runs the entry, which gives back JSON or the failure text for the user. Choosing
 * the folder and starting or stopping the service are done here too, while other entries hand over
 * to the rest of the service. They work on one ServiceState, which carries the chosen folder, the
 * running flag and the reason a start was refused. A start needs a chosen folder, and a start or
 * stop that finds nothing to do answers the current status.
 */
#include "service/damage_keeping.h"
#include "service/commands.h"

#include "catalogue/enclosing_folder.h"
#include "common/app_info.h"
#include "common/unicode.h"
#include "logging/log.h"
#include "platform/open_files_limit.h"
#include "service/connectivity.h"
#include "service/disk_acceptance.h"
#include "service/disk_eject.h"
#include "service/replaced_figures.h"
#include "service/start_sequence.h"
#include "service/window_figures.h"

namespace vantrel::service {

using logging::Target;

// ordered_json keeps the members in the order they are assigned, where plain nlohmann::json would
// sort them by key. A missing folder or address is written as null, so both keys are there in
// either case.
nlohmann::ordered_json to_json(const StatusInfo& status) {
    nlohmann::ordered_json json;
    json["folder"] = status.folder ? nlohmann::ordered_json(*status.folder) : nlohmann::ordered_json(nullptr);
    json["running"] = status.running;
    json["lan_ip"] = status.lan_ip ? nlohmann::ordered_json(*status.lan_ip) : nlohmann::ordered_json(nullptr);
    json["condition"] = to_json(status.condition);
    return json;
}

nlohmann::ordered_json to_json(const NetworkStats& stats) {
    nlohmann::ordered_json json;
    json["bytes_uploaded"] = stats.bytes_uploaded;
    json["bytes_downloaded"] = stats.bytes_downloaded;
    return json;
}

nlohmann::ordered_json to_json(const KeepAwakeInfo& keep_awake) {
    nlohmann::ordered_json json;
    json["always"] = keep_awake.always;
    json["held"] = keep_awake.held;
    return json;
}

// The folder goes through to_valid_utf8 because a path may hold bytes that are not UTF-8, and
// nlohmann's dump throws on those by default. The running flag and the address are taken by one
// call, not by two with room for a change in between.
StatusInfo current_status(const ServiceState& state) {
    StatusInfo status;
    if (state.folder_chosen()) status.folder = to_valid_utf8(state.folder()->get().native());
    auto [running, lan_ip] = state.running_and_lan_ip();
    status.running = running;
    status.lan_ip = std::move(lan_ip);
    status.condition = current_condition(state);
    return status;
}

StatusInfo get_status(const ServiceState& state) { return current_status(state); }

namespace {

// True when `path` names the folder the server uses now, however it is spelled.
bool is_served_folder(const ServiceState& state, const std::filesystem::path& path) {
    // The error_code form keeps a missing or unreadable folder from throwing. Such a folder counts
    // as a different one, which sends set_folder to the switch.
    std::error_code ec;
    return std::filesystem::equivalent(path, state.folder()->get(), ec) && !ec;
}

}  // namespace

// The refusals come first and leave the state as it was: an empty path, one with a NUL byte, one
// that is not a directory, and one for which an enclosing backup folder is found. After them
// either switch_served_folder takes over, or the path is simply stored, when the service is
// stopped or already serves that folder.
Status set_folder(ServiceState& state, const std::string& path) {
    std::error_code ec;
    // A NUL byte ends the path for the system: "/tmp\0x" would name "/tmp".
    if (path.empty() || path.find('\0') != std::string::npos || !std::filesystem::is_directory(path, ec)) {
        return Error{"所选路径不是有效目录"};
    }
    if (const auto backup_folder = catalogue::enclosing_backup_folder(path)) {
        return Error{catalogue::nested_folder_refusal(*backup_folder)};
    }

    // A running server uses the folder at its next request, so the new folder
    // is locked and prepared as a start would before the switch. The folder
    // being served is never prepared again: that would empty the staging
    // area and the temporary files of uploads in flight.
    if (state.running() && !is_served_folder(state, path)) return switch_served_folder(state, path);
    // The pause lasts to the end of this block, so the path is set while commits are held. Without
    // a committer there is nothing to hold back and the path is set directly.
    if (const auto store = state.committer()) {
        const auto paused = store->pause_commits();
        state.folder()->set(path);
    } else {
        state.folder()->set(path);
    }
    // Until a folder is marked as chosen, start_service refuses and current_status shows none.
    state.mark_folder_chosen();
    state.clear_start_refusal();  // it was about the folder chosen before
    return {};
}

// Refuses without a folder, answers the status when already running, then needs a LAN address
// before run_start_sequence does the actual start. Of the refusals made here, the missing address
// is recorded in the state; the missing folder is just logged and returned.
Result<StatusInfo> start_service(ServiceState& state) {
    logging::info(Target::lib, "收到启动备份服务请求");
    if (!state.folder_chosen()) {
        logging::warn(Target::lib, "启动失败：未选择备份文件夹");
        return Error{"未选择备份文件夹，不能启动备份服务！"};
    }
    if (state.running()) {
        logging::info(Target::lib, "备份服务已在运行，返回当前状态");
        return current_status(state);
    }
    // An unset hook counts as no address found and ends in the same refusal.
    const auto lan_ip = state.environment().find_lan_ip ? state.environment().find_lan_ip() : std::nullopt;
    if (!lan_ip) {
        logging::error(Target::lib, "启动失败：局域网 IP 检测失败（电脑可能未联网）");
        Error refusal{"请确定电脑已经连网？"};
        // The refusal is kept in the state as well as returned, so it outlasts this call;
        // set_folder and stop_service clear it.
        state.record_start_refusal({StartRefusal::Cause::other, refusal.message});
        return refusal;
    }

    if (auto started = run_start_sequence(state, *lan_ip); !started) return started.error();
    return current_status(state);
}

// The refusal of an earlier start is dropped even when nothing is running. The status is read
// after stop_serving has returned, so it shows the state the stop left.
StatusInfo stop_service(ServiceState& state) {
    logging::info(Target::lib, "收到停止备份服务请求");
    state.clear_start_refusal();
    if (!state.running()) {
        logging::info(Target::lib, "备份服务未在运行，返回当前状态");
        return current_status(state);
    }
    stop_serving(state);
    logging::info(Target::lib, "备份服务已停止");
    return current_status(state);
}

KeepAwakeInfo get_keep_awake(const ServiceState& state) {
    return KeepAwakeInfo{state.keep_awake_always(), state.holds_keep_awake()};
}

// The counters are loaded one after the other, not as a snapshot: bytes counted between the two
// loads can show in the download figure while the upload figure is a moment older.
NetworkStats get_network_stats(const ServiceState& state) {
    return NetworkStats{state.bytes_uploaded()->load(), state.bytes_downloaded()->load()};
}

namespace {

using Answer = Result<nlohmann::ordered_json>;

// Each command once. Names and argument keys are the page's.
constexpr ServiceCommand commands[] = {
    {"get_status", [](ServiceState& state, const JsonArguments&) -> Answer { return to_json(get_status(state)); }},
    {"set_folder",
     [](ServiceState& state, const JsonArguments& arguments) -> Answer {
         // A failed argument read is answered before set_folder is called. Success carries no
         // value, so the page gets JSON null.
         const auto path = arguments.text("path");
         if (!path) return path.error();
         if (auto chosen = set_folder(state, *path); !chosen) return chosen.error();
         return nlohmann::ordered_json(nullptr);
     }},
    {"start_service",
     [](ServiceState& state, const JsonArguments&) -> Answer {
         auto status = start_service(state);
         if (!status) return status.error();
         return to_json(*status);
     }},
    {"stop_service",
     [](ServiceState& state, const JsonArguments&) -> Answer { return to_json(stop_service(state)); }},
    {"get_keep_awake",
     [](ServiceState& state, const JsonArguments&) -> Answer { return to_json(get_keep_awake(state)); }},
    {"set_keep_awake",
     [](ServiceState& state, const JsonArguments& arguments) -> Answer {
         const auto always = arguments.flag("always");
         if (!always) return always.error();
         state.set_keep_awake_always(*always);
         logging::info(Target::lib, "保持电脑唤醒以便随时备份: {}", *always ? "开启" : "关闭");
         // Read back from the state rather than echoed, so the answer also tells whether the lock
         // is held after the change.
         return to_json(get_keep_awake(state));
     }},
    {"get_network_stats",
     [](ServiceState& state, const JsonArguments&) -> Answer { return to_json(get_network_stats(state)); }},
    {"get_library_overview",
     [](ServiceState& state, const JsonArguments&) -> Answer { return get_library_overview(state); }},
    {"get_disk_space", [](ServiceState& state, const JsonArguments&) -> Answer { return get_disk_space(state); }},
    {"get_transfers", [](ServiceState& state, const JsonArguments&) -> Answer { return get_transfers(state); }},
    {"get_connectivity", [](ServiceState& state, const JsonArguments&) -> Answer { return get_connectivity(state); }},
    {"choose_lan_ip", choose_lan_ip_command},
    {"open_firewall_port",
     [](ServiceState& state, const JsonArguments&) -> Answer { return open_firewall_port_command(state); }},
    {"find_backup_folder",
     [](ServiceState&, const JsonArguments& arguments) -> Answer { return find_backup_folder_around(arguments); }},
    {"get_replaced_versions",
     [](ServiceState& state, const JsonArguments&) -> Answer { return get_replaced_versions(state); }},
    {"get_sessions", [](ServiceState& state, const JsonArguments&) -> Answer { return state.sessions()->overview(); }},
    {"get_verification",
     [](ServiceState& state, const JsonArguments&) -> Answer { return state.verification().overview(); }},
    {"get_damaged_items", [](ServiceState& state, const JsonArguments&) -> Answer { return get_damaged_items(state); }},
    {"resend_damaged_item",
     [](ServiceState& state, const JsonArguments& arguments) -> Answer {
         const auto id = arguments.text("id");
         if (!id) return id.error();
         return resend_damaged_item(state, *id);
     }},
    {"accept_backup_disk",
     [](ServiceState& state, const JsonArguments&) -> Answer {
         if (auto accepted = accept_backup_disk(state); !accepted) return accepted.error();
         return nlohmann::ordered_json(nullptr);
     }},
    {"eject_backup_disk",
     [](ServiceState& state, const JsonArguments&) -> Answer {
         auto ejected = eject_backup_disk(state);
         if (!ejected) return ejected.error();
         return to_json(*ejected);
     }},
};

}  // namespace

// The span views a constexpr table with static storage, so it stays valid for the whole run.
std::span<const ServiceCommand> service_commands() { return commands; }

// Walks the table and runs the entry whose name is exactly equal; as each name stands once, the
// order of the entries does not matter. A failure from the entry is returned unchanged, and only a
// name without an entry reaches the error at the end.
Result<nlohmann::ordered_json> dispatch_command(ServiceState& state, std::string_view name,
                                                const nlohmann::json& arguments) {
    for (const auto& command : commands) {
        if (command.name == name) return command.run(state, JsonArguments(name, arguments));
    }
    return Error{"unknown command: " + std::string(name)};
}

void raise_open_files_limit() {
    if (auto raised = platform::raise_open_files_limit()) {
        logging::info(Target::lib, "{}", platform::describe(*raised));
    } else {
        // Not fatal: the process goes on with the limit it had.
        logging::warn(Target::lib, "打开文件数上限未能提高: {}", raised.error().message);
    }
}

std::string qr_payload(const std::string& lan_ip, const std::string& folder) {
    nlohmann::ordered_json payload;
    payload["IP"] = lan_ip;
    payload["path"] = folder;
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vantrel::service

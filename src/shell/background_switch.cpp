#include "shell/background_switch.h"

#include <chrono>
#include <string>
#include <thread>

#include "logging/log.h"
#include "platform/disk_identity.h"
#include "platform/unit_drop_in.h"
#include "platform/user_units.h"
#include "service/commands.h"
#include "service/remembered_settings.h"

namespace vantrel::shell {

using logging::Target;

namespace {

const std::string unit_name(platform::service_unit_name);

// The unit's stop waits for commits in progress; its start prepares the
// folder before the service owns its name on the bus.
constexpr auto unit_stop_deadline = std::chrono::seconds(60);
constexpr auto unit_start_deadline = std::chrono::seconds(60);

}  // namespace

nlohmann::ordered_json BackgroundSwitch::describe() {
    nlohmann::ordered_json json{{"available", false}, {"on", false}, {"active", false},
                                {"lingering", platform::user_lingers()}, {"why_not", nullptr}};
    const auto unit = platform::query_user_unit(unit_name);
    if (!unit) {
        json["why_not"] = "找不到本用户的 systemd 服务管理器，无法在后台持续备份";
        return json;
    }
    if (!unit->installed) {
        json["why_not"] = "没有安装后台服务 vantrel-server.service，无法在后台持续备份";
        return json;
    }
    json["available"] = true;
    json["on"] = unit->enabled;
    json["active"] = unit->active;
    return json;
}

// The folder the window shows: the background service's while it runs
// (the person may have changed it there), else this process's choice.
Result<std::filesystem::path> BackgroundSwitch::folder_to_remember() {
    if (!local_.running() && route_.background_present()) {
        auto status = route_.call_background("get_status", nlohmann::json::object());
        if (!status) return status.error();
        if ((*status)["folder"].is_string()) return std::filesystem::path((*status)["folder"].get<std::string>());
    }
    if (local_.folder_chosen()) return local_.folder()->get();
    return Error{"请先选择备份文件夹"};
}

Status BackgroundSwitch::wait_for_background_service() {
    const auto until = std::chrono::steady_clock::now() + unit_start_deadline;
    while (!route_.background_present()) {
        if (std::chrono::steady_clock::now() >= until) return Error{"后台备份服务没有启动，请查看 vantrel-server 的日志"};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

Result<nlohmann::ordered_json> BackgroundSwitch::turn_on() {
    const auto state = describe();
    if (state["available"] != true) return Error{state["why_not"].get<std::string>()};
    auto folder = folder_to_remember();
    if (!folder) return folder.error();
    auto identity = platform::read_identity_file(*folder);
    if (!identity) return identity.error().with_context("备份磁盘的标识无法读取");
    if (auto remembered = service::remember_for_background(config_home_, *folder, *identity, local_.picked_lan_ip());
        !remembered) {
        return remembered.error();
    }

    // The port and the folder lock go to the unit: what this process serves
    // stops first. The page has waited for the transfers it could.
    nlohmann::ordered_json cut = nlohmann::ordered_json::array();
    if (local_.running()) {
        for (const auto& transfer : local_.transfers()->list()) cut.push_back(transfer.name);
        (void)service::stop_service(local_);
        logging::info(Target::lib, "备份服务交给后台服务继续，{} 个传输被中断", cut.size());
    }
    if (auto reloaded = platform::reload_user_units(); !reloaded) return reloaded.error();
    if (auto enabled = platform::enable_user_unit(unit_name); !enabled) return enabled.error();
    if (auto started = platform::restart_user_unit(unit_name); !started) return started.error();
    if (auto present = wait_for_background_service(); !present) return present.error();
    logging::info(Target::lib, "后台持续备份已打开");
    return nlohmann::ordered_json{{"on", true}, {"cut", cut}};
}

Result<nlohmann::ordered_json> BackgroundSwitch::turn_off() {
    if (auto stopped = platform::stop_user_unit(unit_name, unit_stop_deadline); !stopped) return stopped.error();
    if (auto disabled = platform::disable_user_unit(unit_name); !disabled) return disabled.error();
    const auto file = service::settings_path(config_home_);
    auto settings = service::read_settings(file);
    if (settings && *settings) {
        auto kept = **settings;
        kept.background = false;
        if (auto written = service::write_settings(file, kept); !written) return written.error();
        // The window shows the folder it served, stopped, ready to start here.
        if (kept.folder && !local_.running()) (void)service::set_folder(local_, kept.folder->string());
    }
    (void)platform::remove_folder_drop_in(config_home_);
    (void)platform::reload_user_units();
    logging::info(Target::lib, "后台持续备份已关闭");
    return nlohmann::ordered_json{{"on", false}};
}

void BackgroundSwitch::start_if_enabled() {
    const auto unit = platform::query_user_unit(unit_name);
    if (!unit || !unit->enabled || unit->active) return;
    logging::info(Target::lib, "后台持续备份已打开，启动后台服务");
    if (auto started = platform::start_user_unit(unit_name); !started) {
        logging::warn(Target::lib, "后台服务未能启动: {}", started.error().message);
        return;
    }
    // The page's first questions wait behind this on the worker, so that
    // they reach the service and not this idle process.
    if (auto present = wait_for_background_service(); !present) {
        logging::warn(Target::lib, "{}", present.error().message);
    }
}

}  // namespace vantrel::shell

#include "shell/service_route.h"

#include "common/json_arguments.h"
#include "service/connectivity.h"

namespace vantrel::shell {

namespace {

// Commands that read nothing of a running service: they answer here.
bool answered_here(std::string_view command) { return command == "find_backup_folder"; }

}  // namespace

bool ServiceRoute::background_present() {
    if (!proxy_) {
        auto connected = service_bus::ServiceProxy::connect();
        if (!connected) return false;  // no session bus: no background service either
        proxy_.emplace(std::move(*connected));
    }
    auto present = proxy_->service_present();
    if (!present) {
        proxy_.reset();  // the bus went away; the next call connects again
        return false;
    }
    return *present;
}

Result<nlohmann::ordered_json> ServiceRoute::call_background(std::string_view command,
                                                             const nlohmann::json& arguments) {
    if (!proxy_ && !background_present()) return Error{"后台备份服务没有运行"};
    auto answer = proxy_->call(command, arguments);
    if (answer) note_status(command, *answer);
    return answer;
}

Result<nlohmann::ordered_json> ServiceRoute::run(const service::ServiceCommand& command,
                                                 const nlohmann::json& arguments) {
    // A service running in this process is the one the window shows.
    const bool remote = !answered_here(command.name) && !local_.running() && background_present();
    attached_ = remote;
    if (!remote) return command.run(local_, JsonArguments(command.name, arguments));
    if (command.name == "open_firewall_port") return open_firewall_port_here();
    return call_background(command.name, arguments);
}

// firewalld asks the person through polkit, which answers only a process of
// the person's session: this one, not the unit's.
Result<nlohmann::ordered_json> ServiceRoute::open_firewall_port_here() {
    auto status = call_background("get_status", nlohmann::json::object());
    if (!status) return status.error();
    if ((*status)["lan_ip"].is_string()) local_.set_lan_ip((*status)["lan_ip"].get<std::string>());
    if (auto opened = service::open_firewall_port_command(local_); !opened) return opened.error();
    return call_background("get_connectivity", nlohmann::json::object());
}

void ServiceRoute::note_status(std::string_view command, const nlohmann::ordered_json& answer) {
    if (command != "get_status" && command != "start_service" && command != "stop_service") return;
    if (!answer.is_object() || !answer.contains("running")) return;
    const std::lock_guard lock(remote_mutex_);
    if (answer["running"] == true && answer["folder"].is_string()) {
        remote_folder_ = answer["folder"].get<std::string>();
    } else {
        remote_folder_.reset();
    }
}

std::optional<std::filesystem::path> ServiceRoute::served_folder() const {
    if (!attached_) {
        if (!local_.running()) return std::nullopt;
        return local_.folder()->get();
    }
    const std::lock_guard lock(remote_mutex_);
    return remote_folder_;
}

}  // namespace vantrel::shell

#include "service/start_sequence.h"

#include "common/app_info.h"
#include "logging/log.h"
#include "service/backup_disk.h"
#include "service/chores.h"
#include "service/connectivity.h"

namespace vantrel::service {

using logging::Target;

namespace {

Status refuse_unmounted_folder(const ServiceState& state, const std::filesystem::path& folder) {
    return refuse_unmounted(folder, state.environment().mount_rule);
}

Result<platform::StorageCondition> ready_locked_folder(const ServiceState& state, const std::filesystem::path& folder) {
    return ready_mounted_folder(folder, *state.environment().file_system_probe);
}

Status refused_start(const Error& error) {
    logging::error(Target::lib, "启动失败：{}", error.message);
    return error;
}

void take_keep_awake(ServiceState& state) {
    platform::KeepAwakeRequest request;
    request.keep_display_awake = false;
    request.prevent_idle_sleep = true;
    request.prevent_system_sleep = true;
    request.reason = "Vantrel备份服务运行中";
    request.application_name = std::string(product_name);
    request.application_identifier = std::string(application_identifier);

    auto handle = state.environment().keep_awake ? state.environment().keep_awake(request)
                                                 : Result<std::unique_ptr<platform::KeepAwakeHandle>>(
                                                       Error{"no keep-awake service on this platform"});
    if (!handle) {
        logging::warn(Target::lib, "启用防休眠失败（不影响服务）: {}", handle.error().message);
        return;
    }
    state.hold_keep_awake(std::move(*handle));
    logging::info(Target::lib, "已启用防休眠");
}

}  // namespace

Status run_start_sequence(ServiceState& state, const std::string& lan_ip) {
    const std::filesystem::path folder = state.folder()->get();
    if (auto mounted = refuse_unmounted_folder(state, folder); !mounted) return refused_start(mounted.error());
    auto lock = state.take_folder_lock(folder);
    if (!lock) return refused_start(lock.error());
    // Bound before the folder is prepared: a service that already listens on
    // the port may be serving this very folder from another network
    // namespace or as another user, beyond the lock's reach on some disks.
    auto socket = state.bind_service_port();
    if (!socket) {
        logging::error(Target::lib, "{}", socket.error().message);
        return socket.error();
    }
    if (auto readied = ready_locked_folder(state, folder); !readied) return refused_start(readied.error());
    (void)state.storage()->serve(folder);

    // The library is counted while the server starts; the window shows its
    // figures once the count is done.
    state.library()->begin_count(folder);
    state.count_library_in_background(folder);

    const auto uploads = state.new_upload_context();
    state.spawn_server(uploads, std::move(*socket));
    if (auto listening = state.wait_for_listener(); !listening) return listening.error();
    state.hold_folder_lock(std::move(*lock));
    start_chores(state, uploads.store);
    state.mark_running();
    logging::info(Target::lib, "备份服务启动成功: folder={}, ip={}:{}", folder.string(), lan_ip,
                  state.environment().listen_port);
    state.set_lan_ip(lan_ip);
    take_keep_awake(state);
    log_firewall_findings(state);
    follow_address_changes(state);
    return {};
}

Status switch_served_folder(ServiceState& state, const std::filesystem::path& folder) {
    if (auto mounted = refuse_unmounted_folder(state, folder); !mounted) return mounted.error();
    auto lock = state.take_folder_lock(folder);
    if (!lock) return lock.error();
    // A catalogue set aside and rebuilt there must not be shadowed by the
    // uploads' idle connection to the old file.
    const auto store = state.committer();  // there while the service runs
    store->release_catalogue();
    if (auto readied = ready_locked_folder(state, folder); !readied) return readied.error();

    // An upload takes the folder once when it begins; a commit in progress
    // finishes in the folder it began in before the switch.
    {
        const auto paused = store->pause_commits();
        state.folder()->set(folder);
        // Commits into the new folder from here on wait for its count.
        state.library()->begin_count(folder);
        (void)state.storage()->serve(folder);
    }
    // The old folder's lock goes now. An upload that began there and is
    // still in flight fails, unacknowledged, if another service prepares
    // that folder before it commits; the phone sends it again.
    state.hold_folder_lock(std::move(*lock));
    state.mark_folder_chosen();
    state.count_library_in_background(folder);
    return {};
}

}  // namespace vantrel::service

#include "service/damage_keeping.h"
#include "service/start_sequence.h"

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

// `held` when another process holds what `error` was about (the folder or
// the port): the person must end that process first.
StartRefusal::Cause cause_of(const Error& error, StartRefusal::Cause held) {
    return error.code == platform::held_by_another_code ? held : StartRefusal::Cause::other;
}

// The verifier of the served folder (a running one, of another folder, is
// stopped first).
// What a pass found is kept and told by the service, then handed to the
// environment's hooks (tests).
void start_verification(ServiceState& state, const std::filesystem::path& folder) {
    const auto& environment = state.environment();
    DamageHook on_damage = [&state, also = environment.on_damage_found](
                               const std::filesystem::path& served, const std::vector<catalogue::DamagedFile>& damaged) {
        keep_found_damage(state, served, damaged);
        if (also) also(served, damaged);
    };
    BrakeHook on_brake = [&state, also = environment.on_verify_brake](const std::filesystem::path& served,
                                                                      const catalogue::VerifyPass& pass) {
        tell_verification_braked(state, pass);
        if (also) also(served, pass);
    };
    state.verification().start(folder, {environment.verify_interval, environment.verify_retry_time,
                                        environment.verify_first_delay, state.transfers(), std::move(on_damage),
                                        std::move(on_brake)});
}

Status refused_start(ServiceState& state, const Error& error, StartRefusal::Cause cause = StartRefusal::Cause::other) {
    logging::error(Target::lib, "启动失败：{}", error.message);
    state.record_start_refusal({cause, error.message});
    return error;
}

}  // namespace

Status run_start_sequence(ServiceState& state, const std::string& lan_ip) {
    const std::filesystem::path folder = state.folder()->get();
    if (auto mounted = refuse_unmounted_folder(state, folder); !mounted) return refused_start(state, mounted.error());
    auto lock = state.take_folder_lock(folder);
    if (!lock) return refused_start(state, lock.error(), cause_of(lock.error(), StartRefusal::Cause::folder_held));
    // Bound before the folder is prepared: a service that already listens on
    // the port may be serving this very folder from another network
    // namespace or as another user, beyond the lock's reach on some disks.
    auto socket = state.bind_service_port();
    if (!socket) {
        logging::error(Target::lib, "{}", socket.error().message);
        state.record_start_refusal({cause_of(socket.error(), StartRefusal::Cause::port_held), socket.error().message});
        return socket.error();
    }
    if (auto readied = ready_locked_folder(state, folder); !readied) return refused_start(state, readied.error());
    (void)state.storage()->serve(folder);

    // The library is counted while the server starts; the window shows its
    // figures once the count is done.
    state.library()->begin_count(folder);
    state.count_library_in_background(folder);

    const auto uploads = state.new_upload_context();
    state.spawn_server(uploads, std::move(*socket));
    if (auto listening = state.wait_for_listener(); !listening) {
        state.record_start_refusal({StartRefusal::Cause::other, listening.error().message});
        return listening.error();
    }
    state.hold_folder_lock(std::move(*lock));
    start_chores(state, uploads.store);
    start_verification(state, folder);
    state.mark_running();
    logging::info(Target::lib, "备份服务启动成功: folder={}, ip={}:{}", folder.string(), lan_ip,
                  state.environment().listen_port);
    state.set_lan_ip(lan_ip);
    state.start_keep_awake();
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
    start_verification(state, folder);
    return {};
}

}  // namespace vantrel::service

namespace vantrel::service {

void stop_serving(ServiceState& state) {
    // The verifier and the chores first: none may read the disk, take the
    // folder's lock again, or eject, while the rest goes. Then the address
    // watch, which calls into the state.
    state.verification().stop();
    state.housekeeping().stop();
    state.hold_address_watch(nullptr);
    // The server stops accepting; uploads in flight are cut, unacknowledged,
    // and commits already running end before the store goes.
    state.stop_server();
    // No upload is left: the sessions still open end with the run.
    state.sessions()->end_all();
    state.wait_for_library_count();
    state.release_folder_lock();
    state.stop_keep_awake();
    state.mark_stopped();
}

}  // namespace vantrel::service

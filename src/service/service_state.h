// The process-wide service state shared by the window commands and the HTTP
// server: the chosen folder, the transfer counters, the running flag, the LAN
// address (with whether the person picked it), the keep-awake keeper and the
// person's choice for it, the watch that follows address changes and the
// server itself. The status fields share one lock, the server fields another,
// the keep-awake fields a third; the folder and the counters are shared
// handles with their own. No method holds two of these locks. Any thread.
//
// States of a run (service/start_sequence.h drives them): stopped (no
// server, no committer, no folder lock, no keeper, no chores) -> running
// (all of them, `running` true) -> stopped again by stop_server and the
// releases beside it, after which a start begins afresh on any folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "catalogue/library_figures.h"
#include "common/app_info.h"
#include "common/shared_handles.h"
#include "http_api/app_state.h"
#include "http_api/server.h"
#include "platform/address_watch.h"
#include "platform/disk_eject.h"
#include "platform/file_system_type.h"
#include "platform/firewall.h"
#include "platform/folder_lock.h"
#include "platform/keep_awake.h"
#include "platform/storage_guard.h"
#include "service/backup_disk.h"
#include "service/backup_sessions.h"
#include "service/housekeeping.h"
#include "service/keep_awake_keeper.h"
#include "service/lan_address.h"
#include "service/notices.h"
#include "service/verification.h"
#include "upload/upload_handler.h"

namespace vantrel::service {

// How the firewall is asked whether the phone may come in, and asked to let
// it in; tests replace it with a fake.
struct FirewallProbe {
    std::function<Result<platform::FirewalldZone>(const std::string& interface_name, std::uint16_t port)>
        query_firewalld;
    std::function<Status(const std::string& zone, std::uint16_t port)> open_firewalld_port;
    std::function<bool()> ufw_enabled;
};

// What the start sequence takes from the outside world; tests replace parts.
// A start that did not happen, in the window's words, and what held it up.
struct StartRefusal {
    enum class Cause { folder_held, port_held, other };
    Cause cause = Cause::other;
    std::string text;
};

struct ServiceEnvironment {
    std::function<std::optional<std::string>()> find_lan_ip;
    // Every private address with its interface, the preferred first.
    std::function<std::vector<LanCandidate>()> list_lan_addresses;
    // Starts noticing address changes; empty: the address is never followed.
    std::function<Result<std::unique_ptr<platform::AddressWatch>>(std::function<void()> on_change)> watch_addresses;
    FirewallProbe firewall;
    platform::KeepAwakeProvider keep_awake;
    std::string listen_address = "0.0.0.0";
    std::uint16_t listen_port = service_port;
    http_api::ServerOptions server_options;
    const platform::FileSystemProbe* file_system_probe = nullptr;
    // How often kept versions of replaced files are expired (tests shorten it).
    std::chrono::milliseconds replaced_expiry_interval = std::chrono::hours(1);
    // How long the keep-awake lock outlives the last transfer (tests shorten it).
    std::chrono::milliseconds keep_awake_quiet_time = session_quiet_time;
    // How long after its last upload a backup session ends (tests shorten it).
    std::chrono::milliseconds session_end_time = backup_session_end_time;
    // The backup sessions' history; empty: "sessions.json" in the user's state folder.
    std::filesystem::path sessions_file;
    // Refuses a folder on a mount point whose disk is not mounted; none: no rule.
    MountRule mount_rule;
    // Unmounts the backup disk's file system on a device and powers it off;
    // none: udisks2 is taken as unavailable.
    std::function<Result<platform::DriveAfterEject>(const std::filesystem::path& device)> eject_disk;
    // Where desktop notifications go; empty: nowhere.
    NoticeSink notices;
    // The verifier's pace: a new pass this long after the last one ended, a
    // paused one taken up again after the retry time, the first look this
    // long after a start (tests shorten them).
    std::chrono::milliseconds verify_interval = std::chrono::hours(24);
    std::chrono::milliseconds verify_retry_time = std::chrono::minutes(10);
    std::chrono::milliseconds verify_first_delay = std::chrono::minutes(1);
    // The end of a verification pass that found damaged files and did not
    // brake; and a pass that braked. Empty: only logged.
    DamageHook on_damage_found;
    BrakeHook on_verify_brake;
    // Whether the drive that holds a folder fails by its SMART data (none:
    // it does not tell); empty: never asked.
    std::function<Result<std::optional<bool>>(const std::filesystem::path& folder)> disk_failing;

    // The real machine: interfaces, logind, 0.0.0.0 on the service port.
    static ServiceEnvironment system();
    std::string listen_text() const { return listen_address + ":" + std::to_string(listen_port); }
};

class ServiceState {
public:
    explicit ServiceState(ServiceEnvironment environment = ServiceEnvironment::system());
    ~ServiceState();
    ServiceState(const ServiceState&) = delete;
    ServiceState& operator=(const ServiceState&) = delete;

    const ServiceEnvironment& environment() const { return environment_; }

    const std::shared_ptr<SharedFolder>& folder() const { return folder_; }
    const std::shared_ptr<Counter>& bytes_uploaded() const { return bytes_uploaded_; }
    const std::shared_ptr<Counter>& bytes_downloaded() const { return bytes_downloaded_; }
    // The figures of the served folder's library, and the transfers in
    // progress: one object each for the life of the state.
    const std::shared_ptr<catalogue::LibraryTally>& library() const { return library_; }
    const std::shared_ptr<http_api::TransfersInFlight>& transfers() const { return transfers_; }
    // The kept versions that yielded room, and the last refusal for room.
    const std::shared_ptr<store::YieldTally>& yields() const { return yields_; }
    // The served folder's disk: looked at before the uploads' writes.
    const std::shared_ptr<platform::StorageGuard>& storage() const { return storage_; }
    // The running service's periodic chores.
    Housekeeping& housekeeping() { return housekeeping_; }
    // The backup sessions and their history: one object for the life of the
    // state, told of every upload of every run.
    const std::shared_ptr<BackupSessions>& sessions() const { return sessions_; }
    // Whether a backup session that stored something has ended since the
    // last call: the chores then look whether a catalogue snapshot is due.
    bool take_catalogue_snapshot_due() { return catalogue_snapshot_due_.exchange(false); }
    // The process's desktop notifications, rate-limited per kind.
    Notices& notices() { return notices_; }
    // The reading back of stored files, one thread per run.
    Verification& verification() { return verification_; }

    bool folder_chosen() const;
    void mark_folder_chosen();
    bool running() const;
    void mark_running();
    // Back to a stopped service: not running, no address shown (a later start
    // finds one afresh). The folder stays chosen.
    void mark_stopped();
    void set_lan_ip(std::string address);
    // Why the last start was refused, until a start succeeds or the person
    // stops the service: the window shows it as the service's condition.
    void record_start_refusal(StartRefusal refusal);
    void clear_start_refusal();
    std::optional<StartRefusal> start_refusal() const;
    // Why a service waiting for its remembered disk cannot start yet (the
    // background service); nullopt once it starts or gives up.
    void set_awaited_disk(std::optional<std::string> reason);
    std::optional<std::string> awaited_disk() const;
    // running, then the LAN address, read together so the pair is consistent.
    std::pair<bool, std::optional<std::string>> running_and_lan_ip() const;
    // The address the person picked among the candidates (kept while it
    // exists), or the preferred one; the result is the address shown.
    void choose_lan_ip(std::string address);
    // The address the person picked, while it is the one shown.
    std::optional<std::string> picked_lan_ip() const;
    // Follows a change of the machine's addresses: the picked address while
    // `candidates` holds it, else the first candidate; with none, the address
    // stays as it was. Returns the new address when it changed.
    std::optional<std::string> follow_lan_candidates(const std::vector<LanCandidate>& candidates);
    // Keeps the watch that calls follow_lan_candidates; dropped first when the
    // state goes away.
    void hold_address_watch(std::unique_ptr<platform::AddressWatch> watch);
    // Starts keeping the computer awake around this run's transfers (and
    // all along when keep_awake_always()); a keeper there before is ended.
    void start_keep_awake();
    // Ends the run's keeper: the lock is let go, the transfers' hook removed.
    void stop_keep_awake();
    // The person's choice to keep the computer awake for as long as the
    // service runs, not only around transfers. Off until set; the running
    // keeper follows it at once. The one setter of the choice.
    void set_keep_awake_always(bool always);
    bool keep_awake_always() const;
    // Whether the keep-awake lock is held now.
    bool holds_keep_awake() const;

    // The handles of one start: the state's folder, disk, counters and
    // transfers, with a new store whose commits the library hears of.
    upload::UploadContext new_upload_context() const;
    // Takes the lock of `folder` for this process; the text for the window
    // (with `platform::held_by_another_code`) when another process holds it.
    Result<platform::FolderLock> take_folder_lock(const std::filesystem::path& folder) const;
    // Keeps `lock` while its folder is served; a lock held before is let go.
    void hold_folder_lock(platform::FolderLock lock);
    // Lets the folder's lock go (its file closed, its owner record cleared),
    // so that its disk can be unmounted.
    void release_folder_lock();
    bool holds_folder_lock();
    // Binds the service's address and port without listening; the text for
    // the window when another program listens there (naming it where the
    // system tells), with `platform::held_by_another_code`.
    Result<http_api::BoundSocket> bind_service_port() const;

    // Starts the server task on `socket`, on its own thread, without waiting
    // for it (a previous task whose listen was refused is joined first): the
    // API's routes and the upload route on `uploads`. Its outcome (the
    // listener up, or the failure text, already logged) is available through
    // listener_outcome().
    void spawn_server(upload::UploadContext uploads, http_api::BoundSocket socket);

    // Ends the server of the last spawn_server: it stops accepting and
    // listening (the port is free when this returns), connections in flight
    // are cut, work already on its blocking pool (a commit among it) ends
    // first; then the run's store is let go. Nothing when no server runs.
    void stop_server();

    // The running server's store; null before spawn_server and after stop_server.
    std::shared_ptr<store::Committer> committer() const;
    // Counts the library of `folder` on a thread of its own and hands the
    // figures to library() (the caller has called its begin_count, so that
    // no commit is missed). A count still running is waited for first.
    void count_library_in_background(std::filesystem::path folder);
    // Waits for the count started last, if any (tests, benchmarks).
    void wait_for_library_count();

    // Waits until the listener of the last spawn_server is bound or refused.
    // On refusal the failure text (already logged) is returned and the server
    // fields are cleared, so that a later spawn_server starts afresh.
    Status wait_for_listener();
    // Absent before spawn_server; otherwise resolves once the bind is decided.
    std::optional<std::shared_future<Status>> listener_outcome() const;
    // The bound port, once the listener is up.
    std::optional<std::uint16_t> bound_port() const;

private:
    void run_server(http_api::Router router, http_api::BoundSocket socket, std::promise<Status> outcome);

    ServiceEnvironment environment_;
    std::shared_ptr<SharedFolder> folder_;
    std::shared_ptr<Counter> bytes_uploaded_;
    std::shared_ptr<Counter> bytes_downloaded_;
    std::shared_ptr<catalogue::LibraryTally> library_;
    std::shared_ptr<store::YieldTally> yields_;
    std::shared_ptr<http_api::TransfersInFlight> transfers_;
    std::shared_ptr<platform::StorageGuard> storage_;
    // Before the threads that tell (chores, address watch) and the sessions,
    // whose end it is told of, so it outlives them.
    Notices notices_;
    std::shared_ptr<BackupSessions> sessions_;
    // Set by the sessions' end hook, taken by the chores' thread.
    std::atomic<bool> catalogue_snapshot_due_{false};

    // Guards folder_lock_: a start or a folder switch replaces it. Declared
    // before the server's fields, so that the folder is let go only after
    // the server has stopped.
    std::mutex folder_lock_mutex_;
    std::optional<platform::FolderLock> folder_lock_;

    // Guards the status fields below: the window reads them together
    // (running with its address) while a start writes them.
    mutable std::mutex status_mutex_;
    bool folder_chosen_ = false;
    bool running_ = false;
    std::optional<std::string> lan_ip_;
    bool lan_ip_picked_ = false;  // lan_ip_ is the person's choice, not the preferred address
    std::optional<StartRefusal> start_refusal_;
    std::optional<std::string> awaited_disk_;

    // Guards keep_awake_always_ and keeper_: the person's choice is read
    // when a run's keeper is made. The keeper's own lock is taken under it,
    // never the other way round. Declared before the server's fields, so
    // that the transfers (and their hook) end before the keeper.
    mutable std::mutex keep_awake_mutex_;
    bool keep_awake_always_ = false;
    std::unique_ptr<KeepAwakeKeeper> keeper_;

    // Guards server_, committer_, listener_outcome_ and server_thread_.
    mutable std::mutex server_mutex_;
    std::unique_ptr<http_api::Server> server_;
    std::shared_ptr<store::Committer> committer_;
    std::optional<std::shared_future<Status>> listener_outcome_;
    std::thread server_thread_;

    // Guards address_watch_ (set by a start, dropped by a stop and the destructor).
    std::mutex address_watch_mutex_;
    std::unique_ptr<platform::AddressWatch> address_watch_;

    // Guards library_counter_; held while one count is waited for and the next started.
    std::mutex library_counter_mutex_;
    std::thread library_counter_;

    // Reads the served disk; stopped first when the state ends.
    Verification verification_;

    // Last, so that its chores stop first when the state ends.
    Housekeeping housekeeping_;
};

}  // namespace vantrel::service

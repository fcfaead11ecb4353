/*
 * Holds what the running service shares between threads: status, folder lock, server, keep-awake
 * keeper and tallies. bind_service_port yields the socket that spawn_server needs, run_server
 * starts the server on its own thread, and wait_for_listener reports how that went; stop_server
 * undoes it. Status, address watch, keeper, folder lock, server and counting thread each have
 * their own mutex. Keepers, watches and locks being replaced are moved out under the mutex and
 * destroyed after it is released, so their ends do not run while it is held.
 */
#include "service/service_state.h"

#include <algorithm>
#include <cerrno>

#include "catalogue/layout.h"
#include "logging/log.h"
#include "platform/mount_rule.h"
#include "platform/port_holder.h"
#include "service/lan_address.h"
#include "store/replaced_versions.h"

namespace vantrel::service {

using logging::Target;

ServiceEnvironment ServiceEnvironment::system() {
    ServiceEnvironment environment;
    environment.find_lan_ip = get_lan_ip;
    environment.list_lan_addresses = get_lan_candidates;
    environment.watch_addresses = platform::AddressWatch::start;
    environment.firewall.query_firewalld = platform::query_firewalld;
    environment.firewall.open_firewalld_port = platform::open_firewalld_port;
    environment.firewall.ufw_enabled = [] { return platform::ufw_enabled(); };
    environment.keep_awake = platform::logind_keep_awake;
    environment.file_system_probe = &platform::system_file_system_probe();
    environment.mount_rule = system_mount_rule();
    environment.eject_disk = platform::eject_with_udisks;
    environment.notices = desktop_notice_sink();
    // Three outcomes: an error when the mount cannot be looked up, nullopt when the folder has no
    // drive behind it, and otherwise whatever the drive query returns.
    environment.disk_failing = [](const std::filesystem::path& folder) -> Result<std::optional<bool>> {
        auto device = platform::mount_source_of(folder);
        if (!device) return device.error();
        if (!*device) return std::optional<bool>();  // tmpfs, a network share: no drive
        return platform::smart_failing_with_udisks(**device);
    };
    return environment;
}

// environment_ has to be declared before notices_ and sessions_, whose initialisers read it, as
// members are built in declaration order. The tallies and guards are shared pointers because
// upload contexts, and the listeners in them, hold copies.
ServiceState::ServiceState(ServiceEnvironment environment)
    : environment_(std::move(environment)),
      folder_(std::make_shared<SharedFolder>()),
      bytes_uploaded_(std::make_shared<Counter>(0)),
      bytes_downloaded_(std::make_shared<Counter>(0)),
      library_(std::make_shared<catalogue::LibraryTally>()),
      yields_(std::make_shared<store::YieldTally>()),
      transfers_(http_api::TransfersInFlight::make()),
      storage_(std::make_shared<platform::StorageGuard>()),
      notices_(environment_.notices),
      sessions_(std::make_shared<BackupSessions>(
          BackupSessionsOptions{environment_.sessions_file, environment_.session_end_time})) {
    if (environment_.file_system_probe == nullptr) environment_.file_system_probe = &platform::system_file_system_probe();
    // A session that stored something is told as finished; one that only
    // met refusals has nothing to report as done (its failures are listed).
    sessions_->set_on_session_ended([this](const SessionRecord& session) {
        if (session.items == 0) return;
        catalogue_snapshot_due_.store(true);
        // A clock set back during a session could make the difference negative: start 1000 and end
        // 990 would turn into a huge unsigned number, so it is held at 0.
        const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(session.ended_at - session.started_at, 0));
        notices_.tell(finished_session_notice(session.items, session.bytes, seconds, session.replaced));
    });
}

ServiceState::~ServiceState() {
    verification_.stop();
    housekeeping_.stop();
    // The watch calls back into this object: it goes before anything else.
    hold_address_watch(nullptr);
    // The counting thread works on *library_ by reference, so it is joined before the members go;
    // a std::thread destroyed while joinable would end the process.
    wait_for_library_count();
    stop_server();
    // Sessions still open end with the uploads that made them.
    sessions_->end_all();
    stop_keep_awake();
}

bool ServiceState::folder_chosen() const {
    std::lock_guard lock(status_mutex_);
    return folder_chosen_;
}

void ServiceState::mark_folder_chosen() {
    std::lock_guard lock(status_mutex_);
    folder_chosen_ = true;
}

bool ServiceState::running() const {
    std::lock_guard lock(status_mutex_);
    return running_;
}

// One lock covers all three, so no reader sees a running service beside an old refusal or an
// awaited disk.
void ServiceState::mark_running() {
    std::lock_guard lock(status_mutex_);
    running_ = true;
    start_refusal_.reset();
    awaited_disk_.reset();
}

void ServiceState::record_start_refusal(StartRefusal refusal) {
    std::lock_guard lock(status_mutex_);
    start_refusal_ = std::move(refusal);
}

void ServiceState::clear_start_refusal() {
    std::lock_guard lock(status_mutex_);
    start_refusal_.reset();
}

std::optional<StartRefusal> ServiceState::start_refusal() const {
    std::lock_guard lock(status_mutex_);
    return start_refusal_;
}

void ServiceState::set_awaited_disk(std::optional<std::string> reason) {
    std::lock_guard lock(status_mutex_);
    awaited_disk_ = std::move(reason);
}

std::optional<std::string> ServiceState::awaited_disk() const {
    std::lock_guard lock(status_mutex_);
    return awaited_disk_;
}

// The address and the pick are dropped with the run, while a refusal or an awaited disk stays to
// explain the stop.
void ServiceState::mark_stopped() {
    std::lock_guard lock(status_mutex_);
    running_ = false;
    lan_ip_.reset();
    lan_ip_picked_ = false;
}

void ServiceState::set_lan_ip(std::string address) {
    std::lock_guard lock(status_mutex_);
    lan_ip_ = std::move(address);
}

void ServiceState::choose_lan_ip(std::string address) {
    std::lock_guard lock(status_mutex_);
    lan_ip_ = std::move(address);
    lan_ip_picked_ = true;
}

std::optional<std::string> ServiceState::picked_lan_ip() const {
    const std::lock_guard lock(status_mutex_);
    return lan_ip_picked_ ? lan_ip_ : std::nullopt;
}

// Returns the new address only when it changed. With B picked and candidates A, B nothing moves;
// once B is gone, A is taken and returned and the pick is forgotten, so B coming back behind A
// does not win again.
std::optional<std::string> ServiceState::follow_lan_candidates(const std::vector<LanCandidate>& candidates) {
    // An empty list keeps the present address and pick, so a moment without a network does not
    // lose them.
    if (candidates.empty()) return std::nullopt;
    std::lock_guard lock(status_mutex_);
    const auto still_there = [&](const std::optional<std::string>& address) {
        return address && std::ranges::any_of(candidates, [&](const LanCandidate& c) { return c.address == *address; });
    };
    if (lan_ip_picked_ && still_there(lan_ip_)) return std::nullopt;
    lan_ip_picked_ = false;
    if (lan_ip_ == candidates.front().address) return std::nullopt;
    lan_ip_ = candidates.front().address;
    return lan_ip_;
}

void ServiceState::hold_address_watch(std::unique_ptr<platform::AddressWatch> watch) {
    // Declared before the lock and so destroyed after the mutex is released: the old watch, which
    // calls back into this object, does not end under it.
    std::unique_ptr<platform::AddressWatch> replaced;
    std::lock_guard lock(address_watch_mutex_);
    replaced = std::move(address_watch_);
    address_watch_ = std::move(watch);
}

// Both values are read under one lock, so a stop in between cannot pair a running flag with an
// address already cleared.
std::pair<bool, std::optional<std::string>> ServiceState::running_and_lan_ip() const {
    std::lock_guard lock(status_mutex_);
    return {running_, lan_ip_};
}

void ServiceState::start_keep_awake() {
    std::unique_ptr<KeepAwakeKeeper> ended;
    std::lock_guard lock(keep_awake_mutex_);
    // The old hook holds a raw pointer to the old keeper, so it is removed before that keeper is
    // replaced.
    transfers_->set_activity_hook({});
    ended = std::move(keeper_);
    keeper_ = std::make_unique<KeepAwakeKeeper>(environment_.keep_awake, environment_.keep_awake_quiet_time,
                                                keep_awake_always_);
    // The keeper outlives the hook: stop_keep_awake removes the hook first.
    transfers_->set_activity_hook([keeper = keeper_.get()](bool busy) { keeper->transfers_changed(busy); });
}

void ServiceState::stop_keep_awake() {
    std::unique_ptr<KeepAwakeKeeper> ended;
    std::lock_guard lock(keep_awake_mutex_);
    // Hook first, keeper second: the hook would otherwise call a destroyed keeper. With no keeper,
    // clearing the hook is all that happens.
    transfers_->set_activity_hook({});
    ended = std::move(keeper_);
}

void ServiceState::set_keep_awake_always(bool always) {
    std::lock_guard lock(keep_awake_mutex_);
    // Remembered even with no keeper, because start_keep_awake passes it to the next one.
    keep_awake_always_ = always;
    if (keeper_) keeper_->set_always(always);
}

bool ServiceState::keep_awake_always() const {
    std::lock_guard lock(keep_awake_mutex_);
    return keep_awake_always_;
}

bool ServiceState::holds_keep_awake() const {
    std::lock_guard lock(keep_awake_mutex_);
    return keeper_ && keeper_->held();
}

// Each call makes a new Committer but shares the folder, counters, transfers and sessions, so
// their figures go on across restarts of the server.
upload::UploadContext ServiceState::new_upload_context() const {
    // The one listener of the store: the library's figures follow its commits.
    auto listener = [library = library_](const store::StoreEvent& event) {
        const auto& committed = std::get<store::ItemCommitted>(event);
        library->record(committed.folder, committed.item);
    };
    return upload::UploadContext{http_api::AppState{folder_, bytes_downloaded_, transfers_, storage_},
                                 std::make_shared<store::Committer>(storage_, yields_, std::move(listener)),
                                 bytes_uploaded_, sessions_};
}

Result<platform::FolderLock> ServiceState::take_folder_lock(const std::filesystem::path& folder) const {
    auto self = platform::this_process_record(program_invocation_short_name);
    if (!self) return self.error().with_context("无法锁定备份文件夹");
    return platform::FolderLock::take(folder, *self);
}

// The new lock is already taken when the old one goes, and the old one is destroyed only after the
// mutex is released.
void ServiceState::hold_folder_lock(platform::FolderLock lock) {
    std::optional<platform::FolderLock> released;
    std::lock_guard guard(folder_lock_mutex_);
    released = std::move(folder_lock_);
    folder_lock_ = std::move(lock);
}

void ServiceState::release_folder_lock() {
    std::optional<platform::FolderLock> released;
    std::lock_guard guard(folder_lock_mutex_);
    released = std::move(folder_lock_);
    // A moved-from optional still holds a value, so without the reset holds_folder_lock would go
    // on answering true.
    folder_lock_.reset();
}

bool ServiceState::holds_folder_lock() {
    std::lock_guard guard(folder_lock_mutex_);
    return folder_lock_.has_value();
}

Result<http_api::BoundSocket> ServiceState::bind_service_port() const {
    auto bound = http_api::bind_socket(environment_.listen_address, environment_.listen_port);
    if (bound) return bound;
    std::string failure = fmt::format("无法绑定 {}（端口可能被占用）: {}", environment_.listen_text(), bound.error().message);
    // Only EADDRINUSE means another holder; other errors keep their own code. The held code is
    // returned even when no holder is found, just without the program's name.
    if (bound.error().code != EADDRINUSE) return Error{failure, bound.error().code};
    if (const auto holder = platform::find_port_holder(environment_.listen_port)) {
        failure += fmt::format("（占用端口的程序：{}，进程 {}）", holder->program, holder->pid);
    }
    return Error{failure, platform::held_by_another_code};
}

void ServiceState::spawn_server(upload::UploadContext uploads, http_api::BoundSocket socket) {
    std::promise<Status> outcome;
    std::lock_guard lock(server_mutex_);
    // Only a task whose bind was refused can be left here; it has ended.
    if (server_thread_.joinable()) server_thread_.join();
    committer_ = uploads.store;
    listener_outcome_ = outcome.get_future().share();
    auto router = http_api::build_router(uploads.app, upload::upload_route(uploads));
    server_thread_ =
        std::thread(&ServiceState::run_server, this, std::move(router), std::move(socket), std::move(outcome));
}

namespace {

// The body of the counting thread: no failure leaves it but as a log line.
void count_into(catalogue::LibraryTally& tally, const std::filesystem::path& folder) {
    // An exception leaving a std::thread's function ends the process, so it is caught here. Both
    // failure paths call abandon_count, so the tally learns that this count will not come.
    try {
        auto counted = catalogue::count_library(folder);
        if (!counted) {
            logging::warn(Target::lib, "图库统计失败（不影响服务）: {}", counted.error().message);
            tally.abandon_count(folder);
            return;
        }
        logging::info(Target::lib, "图库统计完成: {} 项, {} 字节", counted->figures.items, counted->figures.total_bytes);
        tally.adopt(std::move(*counted));
    } catch (const std::exception& failure) {
        logging::warn(Target::lib, "图库统计失败（不影响服务）: {}", failure.what());
        tally.abandon_count(folder);
    }
}

}  // namespace

void ServiceState::count_library_in_background(std::filesystem::path folder) {
    std::lock_guard lock(library_counter_mutex_);
    // Waits for an earlier count, as assigning to a joinable std::thread ends the process. A new
    // folder's count thus starts only after the old one is through.
    if (library_counter_.joinable()) library_counter_.join();
    library_counter_ = std::thread(count_into, std::ref(*library_), std::move(folder));
}

void ServiceState::wait_for_library_count() {
    std::lock_guard lock(library_counter_mutex_);
    if (library_counter_.joinable()) library_counter_.join();
}

void ServiceState::stop_server() {
    std::thread finished;
    {
        std::lock_guard lock(server_mutex_);
        // Moved out under the lock but joined without it: run_server needs server_mutex_ to store
        // its server, and would never finish otherwise.
        finished = std::move(server_thread_);
    }
    // The task has set server_ (or failed) before it ends.
    if (finished.joinable()) finished.join();
    std::unique_ptr<http_api::Server> server;
    std::shared_ptr<store::Committer> store;
    {
        std::lock_guard lock(server_mutex_);
        server = std::move(server_);
        store = std::move(committer_);
        listener_outcome_.reset();
    }
    // The server's end waits for its blocking pool, commits in progress
    // among its work, and drops its connections with their uploads; the
    // store goes after them, with its idle catalogue connection.
    server.reset();
    store.reset();
}

std::shared_ptr<store::Committer> ServiceState::committer() const {
    std::lock_guard lock(server_mutex_);
    return committer_;
}

Status ServiceState::wait_for_listener() {
    // The future is copied out so that the wait holds no lock; run_server needs the mutex before
    // it can report success.
    const auto outcome = listener_outcome();
    if (!outcome) return Error{"no server was started"};
    Status bound = outcome->get();
    if (bound) return bound;
    // After a failed start the store, outcome and thread are cleared, so a next start begins
    // fresh; after success they stay for stop_server.
    std::thread finished;
    {
        std::lock_guard lock(server_mutex_);
        committer_.reset();
        listener_outcome_.reset();
        finished = std::move(server_thread_);
    }
    if (finished.joinable()) finished.join();
    return bound;
}

std::optional<std::shared_future<Status>> ServiceState::listener_outcome() const {
    std::lock_guard lock(server_mutex_);
    return listener_outcome_;
}

std::optional<std::uint16_t> ServiceState::bound_port() const {
    std::lock_guard lock(server_mutex_);
    if (!server_) return std::nullopt;
    return server_->port();
}

// Runs on server_thread_ and sets the outcome on both paths; leaving it unset would make the
// waiting future throw a broken promise.
void ServiceState::run_server(http_api::Router router, http_api::BoundSocket socket, std::promise<Status> outcome) {
    const std::string listen = environment_.listen_text();
    auto server = http_api::Server::start(std::move(router), std::move(socket), environment_.server_options);
    if (!server) {
        // The start waits for this outcome and fails with the same text.
        const std::string failure = fmt::format("无法在 {} 上监听: {}", listen, server.error().message);
        logging::error(Target::lib, "{}", failure);
        outcome.set_value(Error{failure, server.error().code});
        return;
    }
    logging::info(Target::server, "HTTP 服务启动在 {}", listen);
    {
        // Stored before the outcome is set, so whoever wakes from wait_for_listener finds
        // bound_port filled.
        std::lock_guard lock(server_mutex_);
        server_ = std::move(*server);
    }
    outcome.set_value(Status{});
}

}  // namespace vantrel::service

// The process-wide service state shared by the window commands and the HTTP
// server: the chosen folder, the transfer counters, the running flag, the LAN
// address, the keep-awake handle and the server itself. The status fields
// share one lock, the server fields another; the folder and the counters
// are shared handles with their own. No method holds two locks. Any thread.
#pragma once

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
#include "platform/file_system_type.h"
#include "platform/keep_awake.h"
#include "upload/upload_handler.h"

namespace vantrel::service {

// What the start sequence takes from the outside world; tests replace parts.
struct ServiceEnvironment {
    std::function<std::optional<std::string>()> find_lan_ip;
    platform::KeepAwakeProvider keep_awake;
    std::string listen_address = "0.0.0.0";
    std::uint16_t listen_port = service_port;
    http_api::ServerOptions server_options;
    const platform::FileSystemProbe* file_system_probe = nullptr;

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

    bool folder_chosen() const;
    void mark_folder_chosen();
    bool running() const;
    void mark_running();
    void set_lan_ip(std::string address);
    // running, then the LAN address, read together so the pair is consistent.
    std::pair<bool, std::optional<std::string>> running_and_lan_ip() const;
    // Replaces the keep-awake handle; the old one is released.
    void hold_keep_awake(std::unique_ptr<platform::KeepAwakeHandle> handle);
    bool holds_keep_awake() const;

    // Starts the server task on its own thread without waiting for it: the
    // API's routes on `state`, the upload route on `uploads`. Its outcome
    // (the listener bound, or the failure text, already logged) is available
    // through listener_outcome().
    void spawn_server(http_api::AppState state, upload::UploadContext uploads);
    // The lock that serialises the running server's commits; null before
    // spawn_server.
    std::shared_ptr<std::mutex> commit_lock() const;
    // The uploads' idle catalogue connection; null before spawn_server.
    std::shared_ptr<upload::IdleCatalogue> idle_catalogue() const;
    // Counts the library of `folder` on a thread of its own and hands the
    // figures to library() (the caller has called its begin_count, so that
    // no commit is missed). A count still running is waited for first.
    void count_library_in_background(std::filesystem::path folder);
    // Waits for the count started last, if any (tests, benchmarks).
    void wait_for_library_count();

    // Absent before spawn_server; otherwise resolves once the bind is decided.
    std::optional<std::shared_future<Status>> listener_outcome() const;
    // The bound port, once the listener is up.
    std::optional<std::uint16_t> bound_port() const;

private:
    void run_server(http_api::Router router, std::promise<Status> outcome);

    ServiceEnvironment environment_;
    std::shared_ptr<SharedFolder> folder_;
    std::shared_ptr<Counter> bytes_uploaded_;
    std::shared_ptr<Counter> bytes_downloaded_;
    std::shared_ptr<catalogue::LibraryTally> library_;
    std::shared_ptr<http_api::TransfersInFlight> transfers_;

    // Guards the status fields below: the window reads them together
    // (running with its address) while a start writes them.
    mutable std::mutex status_mutex_;
    bool folder_chosen_ = false;
    bool running_ = false;
    std::optional<std::string> lan_ip_;
    std::unique_ptr<platform::KeepAwakeHandle> keep_awake_;

    // Guards server_, commit_lock_, idle_catalogue_, listener_outcome_ and server_thread_.
    mutable std::mutex server_mutex_;
    std::unique_ptr<http_api::Server> server_;
    std::shared_ptr<std::mutex> commit_lock_;
    std::shared_ptr<upload::IdleCatalogue> idle_catalogue_;
    std::optional<std::shared_future<Status>> listener_outcome_;
    std::thread server_thread_;

    // Guards library_counter_; held while one count is waited for and the next started.
    std::mutex library_counter_mutex_;
    std::thread library_counter_;
};

}  // namespace vantrel::service

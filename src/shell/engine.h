// The desktop application without a toolkit: the options, the single-instance
// rendezvous, the logger with its window output, the service state, the
// plugins and commands behind the bridge, the window "main" with the embedded
// page and the routing of its address scheme. A `Backend` does the toolkit's
// part. run() returns the exit status; a failure to register the commands is
// 1. Main thread only, except where a member says otherwise.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "service/service_state.h"
#include "shell/backend.h"
#include "shell/background_switch.h"
#include "shell/bridge.h"
#include "shell/serial_worker.h"
#include "shell/service_route.h"
#include "shell/window_log.h"

namespace vantrel::shell {

// The window's own origin: only its pages reach the bridge and the window
// stays on it.
inline constexpr std::string_view page_scheme = "vantrel";
inline constexpr std::string_view page_origin = "vantrel://app/";
// The library panel's previews: vantrel://preview/<month>/<name>, read from
// the served folder's "compressed" folder and nowhere else.
inline constexpr std::string_view preview_prefix = "vantrel://preview/";

// The command line: "--automation" (after the program's name) lets WebDriver
// drive the window; "--help" ("-h") and "--version" are answered by the
// process itself; the rest goes to the toolkit, the program's name first.
struct Options {
    bool automation = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> toolkit_arguments;
};
Options parse_options(int argc, char** argv);

// The window "main": 1200 x 820, at least 800 x 600, the page's index and icon.
WindowSpec main_window(const Options& options);

// The content type of a page file by its extension.
std::string_view content_type_of(std::string_view path);

// Where the engine writes and listens, and the service's outside world;
// system() for the real program, temporary places for tests.
struct EngineSetup {
    logging::Outputs log_outputs;
    std::filesystem::path rendezvous;
    service::ServiceEnvironment environment;
    // Where the background switch remembers its settings.
    std::filesystem::path config_home;
    static EngineSetup system();
};

class Engine final : public WindowEvents {
public:
    Engine(Backend& backend, EngineSetup setup);
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The whole life of the application: returns when it ends (0 at once for
    // a later copy that handed over to the running one).
    int run(int argc, char** argv);

    // WindowEvents
    void page_message(std::string_view page_uri, std::string_view message) override;
    SchemeRoute route_request(std::string_view uri) override;
    bool allow_navigation(std::string_view uri, bool new_window) override;
    bool close_requested() override;
    void window_closed() override;

    // The page does not listen to log events; a small bound keeps a burst (a
    // start that logs 100,000 lines) from keeping the web view busy with them.
    static constexpr std::size_t window_log_capacity = 256;
    // Sent to the page when the window would close during uploads:
    // {"receiving": N}; the page answers "window.finish_in_background" or
    // "window.quit".
    static constexpr std::string_view close_event_name = "window://close-requested";
    static constexpr std::size_t window_log_slice = 128;

private:
    // This copy's start and each later one handed over: the first opens the
    // window, the others present it.
    void on_launch();
    void start_window_log();
    Status build_bridge();
    void drain_window_log();
    Status add_window_commands(CommandTable& table);
    // After "在后台完成本次备份": the service serves on without a window,
    // until no transfer has run for the session's quiet time.
    void finish_in_background();
    SchemeRoute route_preview(std::string_view uri) const;

    Backend& backend_;
    EngineSetup setup_;
    Options options_;
    Desktop desktop_;
    bool window_opened_ = false;
    bool window_open_ = false;  // opened and not closed since: scripts reach a page
    bool close_confirmed_ = false;  // the person chose to quit during uploads
    // A script of log events sent and not yet run by the page: the next drain
    // waits for it, so a burst never piles scripts up ahead of the answers.
    bool log_script_in_page_ = false;
    // Declared in the order they must be built; destroyed in reverse, so the
    // worker finishes its queued commands while the state still exists.
    std::optional<service::ServiceState> state_;
    std::optional<ServiceRoute> route_;
    std::optional<BackgroundSwitch> background_;
    std::optional<SerialWorker> worker_;
    std::optional<Bridge> bridge_;
    std::shared_ptr<WindowLogQueue> log_queue_;
    std::shared_ptr<WindowLogSink> log_sink_;
    // Ends the main loop once the uploads the person let finish are over;
    // stopped before the state goes.
    std::jthread session_end_watch_;
};

}  // namespace vantrel::shell

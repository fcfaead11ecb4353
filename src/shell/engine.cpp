#include "shell/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/app_info.h"
#include "platform/config_file.h"
#include "platform/log_directory.h"
#include "service/commands.h"
#include "service/previews.h"
#include "shell/plugins.h"
#include "shell/rendezvous.h"

namespace vantrel::shell {

namespace {

constexpr std::string_view usage_text = R"(Usage: vantrel
       vantrel --help | --version

Opens the Vantrel window: choose the backup folder, start the backup service
and show the phone the QR code. Starting it again brings the open window to
the front.

  --help     shows this text.
  --version  prints the version.
)";

std::string current_directory() {
    std::error_code ec;
    auto directory = std::filesystem::current_path(ec);
    return ec ? std::string() : directory.string();
}

}  // namespace

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--automation") == 0) {
            options.automation = true;
            continue;
        }
        if (i > 0 && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
            options.help = true;
            continue;
        }
        if (i > 0 && std::strcmp(argv[i], "--version") == 0) {
            options.version = true;
            continue;
        }
        options.toolkit_arguments.emplace_back(argv[i]);
    }
    return options;
}

WindowSpec main_window(const Options& options) {
    WindowSpec spec;
    spec.title = std::string(product_name);
    spec.width = 1200;
    spec.height = 820;
    spec.min_width = 800;
    spec.min_height = 600;
    spec.page_uri = std::string(page_origin) + "index.html";
    spec.icon_path = "/icon.png";
    spec.scheme = std::string(page_scheme);
    spec.automation = options.automation;
    spec.application_name = "vantrel";
    spec.version_major = product_version_major;
    spec.version_minor = product_version_minor;
    spec.version_patch = product_version_patch;
    return spec;
}

std::string_view content_type_of(std::string_view path) {
    constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},          {".png", "image/png"},      {".svg", "image/svg+xml"},
        {".json", "application/json"}, {".ico", "image/x-icon"},   {".woff2", "font/woff2"},
    };
    for (const auto& [suffix, type] : types) {
        if (path.ends_with(suffix)) return type;
    }
    return "application/octet-stream";
}

EngineSetup EngineSetup::system() {
    return EngineSetup{logging::Outputs{true, platform::log_file_path()}, rendezvous_path(application_identifier),
                       service::ServiceEnvironment::system(), platform::config_home()};
}

Engine::Engine(Backend& backend, EngineSetup setup) : backend_(backend), setup_(std::move(setup)) {}

Engine::~Engine() {
    session_end_watch_ = {};  // joined while the state still exists
    // No record reaches the window's queue once the engine is going: the
    // drains it would schedule could not run any more.
    if (log_sink_) logging::remove_sink(log_sink_);
}

int Engine::run(int argc, char** argv) {
    options_ = parse_options(argc, argv);
    // Answered here, before a hand-off to a running copy and before the
    // toolkit looks for a display.
    if (options_.help) {
        fmt::print("{}", usage_text);
        return 0;
    }
    if (options_.version) {
        fmt::print("vantrel {}\n", product_version);
        return 0;
    }

    // Without the toolkit's own guard (no session bus), a socket in the
    // runtime folder keeps one copy per user.
    std::optional<RendezvousListener> rendezvous;
    if (!backend_.keeps_single_instance()) {
        Handover mine;
        for (int i = 0; i < argc; ++i) mine.arguments.emplace_back(argv[i]);
        mine.working_directory = current_directory();
        auto claimed = claim(setup_.rendezvous, mine);
        if (claimed && std::holds_alternative<HandedOver>(*claimed)) return 0;
        if (claimed) rendezvous.emplace(std::move(std::get<RendezvousListener>(*claimed)));
    }

    state_.emplace(setup_.environment);
    route_.emplace(*state_);
    background_.emplace(*state_, *route_, setup_.config_home);
    if (auto installed = logging::install(setup_.log_outputs); !installed) {
        fmt::print(stderr, "log file unavailable, logging to standard output only: {}\n", installed.error().message);
    }
    service::raise_open_files_limit();
    start_window_log();
    worker_.emplace();
    if (auto built = build_bridge(); !built) {
        fmt::print(stderr, "the window's commands could not be registered: {}\n", built.error().message);
        return 1;
    }
    // With the switch on, the window never serves: it shows the unit's
    // service, started here if it is stopped.
    worker_->post([this] { background_->start_if_enabled(); });
    if (rendezvous) {
        backend_.watch_readable(rendezvous->fd(), [this, listener = &*rendezvous] {
            (void)listener->accept_one();  // what the later copy hands over is not used
            backend_.present_window();
        });
    }

    std::vector<char*> arguments;
    for (auto& argument : options_.toolkit_arguments) arguments.push_back(argument.data());
    const int status = backend_.run_main_loop(application_identifier, arguments, [this] { on_launch(); });
    logging::info(logging::Target::lib, "窗口已关闭，退出");
    return status;
}

void Engine::on_launch() {
    if (window_opened_) {
        // A later copy: its arguments and working directory are not used.
        backend_.present_window();
        return;
    }
    window_opened_ = true;
    window_open_ = true;
    backend_.open_window(main_window(options_), *this);
}

void Engine::start_window_log() {
    log_queue_ = std::make_shared<WindowLogQueue>(window_log_capacity, [this] {
        backend_.post_to_main([this] { drain_window_log(); });
    });
    log_sink_ = std::make_shared<WindowLogSink>(log_queue_);
    logging::add_sink(log_sink_);
}

void Engine::drain_window_log() {
    if (log_script_in_page_) return;  // the page's answer to that script drains again
    auto drained = log_queue_->drain(window_log_slice);
    std::string script;
    if (window_open_) {  // before the window or after it closed: nobody to tell
        for (const auto& record : drained.records) {
            script += event_script(log_event_name,
                                   nlohmann::ordered_json{{"message", record.message}, {"level", record.level}});
        }
        if (drained.dropped > 0) {
            const auto note = fmt::format("{} log records were not shown here: the window's log queue was full",
                                          drained.dropped);
            script += event_script(log_event_name, nlohmann::ordered_json{{"message", note}, {"level", 4}});
        }
    }
    if (script.empty()) {
        // The rest of a burst (a start may log 100,000 lines) waits for the
        // next turn of the main loop, so painting and answers go on in between.
        if (drained.more) backend_.post_to_main([this] { drain_window_log(); });
        return;
    }
    // The next slice goes once the page has run this one: answers to the
    // page's calls then wait behind one slice of log events at most.
    // Before the page's bridge exists the events have no listener anyway.
    log_script_in_page_ = true;
    backend_.evaluate_script("if (window.vantrel) {" + script + "}", [this] {
        log_script_in_page_ = false;
        drain_window_log();
    });
}

Status Engine::build_bridge() {
    desktop_ = backend_.desktop();
    auto table = build_commands(*route_, *background_, *worker_, desktop_);
    if (!table) return table.error();
    if (auto added = add_window_commands(*table); !added) return added.error();
    bridge_.emplace(
        std::move(*table), [this](std::function<void()> job) { backend_.post_to_main(std::move(job)); },
        [this](const Answer& answer) {
            if (window_open_) backend_.evaluate_script(answer_script(answer));
        });
    return {};
}

void Engine::page_message(std::string_view page_uri, std::string_view message) {
    // Only the embedded page may call native commands.
    if (!bridge_ || !page_uri.starts_with(page_origin)) return;
    bridge_->handle(message);
}

SchemeRoute Engine::route_request(std::string_view uri) {
    if (uri.starts_with(preview_prefix)) return route_preview(uri);
    if (!uri.starts_with(page_origin)) return NotFound{fmt::format("no such page file: {}", uri)};
    std::string path(uri.substr(page_origin.size() - 1));
    if (const auto end = path.find_first_of("?#"); end != std::string::npos) path.resize(end);
    if (path == "/") path = "/index.html";
    return PageFile{path, std::string(content_type_of(path))};
}

// Previews come only from the folder that the running service serves (in
// this process or in the background), read off the main loop so that a slow
// disk never stalls the window.
SchemeRoute Engine::route_preview(std::string_view uri) const {
    const auto served = route_ ? route_->served_folder() : std::nullopt;
    if (!served) return NotFound{"the service is not running"};
    std::string path(uri.substr(preview_prefix.size() - 1));
    if (const auto end = path.find_first_of("?#"); end != std::string::npos) path.resize(end);
    return ReadOffMainLoop{[folder = *served, path]() -> Result<SchemeFile> {
        auto read = service::read_preview(folder, path);
        if (!read) {
            logging::debug(logging::Target::lib, "预览读取被拒: {}: {}", path, read.error().message);
            return Error{"no such preview: " + path};
        }
        return SchemeFile{std::move(read->bytes), std::move(read->content_type)};
    }};
}

// The page never leaves its own origin; a link elsewhere goes to the opener's rules.
bool Engine::allow_navigation(std::string_view uri, bool new_window) {
    if (uri.starts_with(page_origin) && !new_window) return true;
    if (check_link(uri).ok() && desktop_.open_link) (void)desktop_.open_link(std::string(uri));
    return false;
}

namespace {

std::size_t uploads_in_flight(const service::ServiceState& state) {
    const auto transfers = state.transfers()->list();
    return static_cast<std::size_t>(std::ranges::count_if(
        transfers, [](const auto& transfer) { return transfer.direction == http_api::TransferDirection::upload; }));
}

}  // namespace

// Closing ends the service served in this process; during uploads the
// person is asked first. A window attached to the background service, or
// with nothing in flight, just closes.
bool Engine::close_requested() {
    if (close_confirmed_ || !state_ || !state_->running()) return true;
    const auto receiving = uploads_in_flight(*state_);
    if (receiving == 0) return true;
    logging::info(logging::Target::lib, "关闭窗口前先询问：正在接收 {} 个文件", receiving);
    backend_.evaluate_script(event_script(close_event_name, nlohmann::ordered_json{{"receiving", receiving}}));
    return false;
}

Status Engine::add_window_commands(CommandTable& table) {
    if (auto added = table.add("window.finish_in_background",
                               [this](const nlohmann::json&, Reply reply) {
                                   reply(nlohmann::ordered_json(nullptr));
                                   finish_in_background();
                               });
        !added) {
        return added;
    }
    return table.add("window.quit", [this](const nlohmann::json&, Reply reply) {
        reply(nlohmann::ordered_json(nullptr));
        logging::info(logging::Target::lib, "关闭窗口，中断正在进行的备份");
        close_confirmed_ = true;
        backend_.destroy_window(false);
    });
}

void Engine::finish_in_background() {
    logging::info(logging::Target::lib, "窗口已关闭，备份服务在后台完成本次备份");
    backend_.destroy_window(true);
    const auto quiet_time = setup_.environment.keep_awake_quiet_time;
    session_end_watch_ = std::jthread([this, quiet_time](std::stop_token stop) {
        auto quiet_since = std::chrono::steady_clock::now();
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            if (!state_->transfers()->list().empty()) {
                quiet_since = now;
            } else if (now - quiet_since >= quiet_time) {
                logging::info(logging::Target::lib, "本次备份已结束，备份服务停止");
                backend_.post_to_main([this] { backend_.release_application(); });
                return;
            }
            wake.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
        }
    });
}

void Engine::window_closed() { window_open_ = false; }

}  // namespace vantrel::shell

#include "headless/headless_server.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/app_info.h"
#include "logging/log.h"
#include "platform/folder_lock.h"
#include "platform/log_directory.h"
#include "service/commands.h"
#include "service/connectivity.h"
#include "service_bus/service_export.h"
#include "headless/library_summary.h"
#include "headless/terminal_qr.h"

namespace vantrel::headless {

namespace {

constexpr std::string_view usage_text = R"(Usage: vantrel-server --folder DIR
       vantrel-server --help | --version

Runs the Vantrel backup service without a window, for home servers and tests.

  --folder DIR  the backup folder (an existing directory). The service is
                started on it exactly as the desktop window starts it: the
                folder is prepared and its catalogue checked, then the HTTP
                API listens on 0.0.0.0:5100.
  --help        shows this text.
  --version     prints the version.

Once running it prints the status, the QR payload ({"IP":...,"path":...}),
the QR code for the phone app to scan and the library's figures; then a line
about the items backed up, at most once every 5 seconds. It logs to standard
output and to vantrel.log in $XDG_STATE_HOME/app.vantrel.backup (default
~/.local/state/...).
It runs until SIGINT or SIGTERM and then exits with status 0.

It prefers an address on a Wi-Fi or Ethernet adapter over one of a bridge,
a container or VM network or a tunnel, lists every private address, tells
when firewalld or ufw may keep the phone out, and prints the new address and
QR code when the machine's address changes.

A folder is served by one service at a time: the service holds a lock on
the hidden file .vantrel-lock in the folder, with a note of who holds it.

On this user's session bus it owns app.vantrel.backup.Service, through
which the Vantrel window shows and drives it (`busctl --user introspect
app.vantrel.backup.Service /app/vantrel/backup/Service` lists the methods).
Only this user's calls are answered.

Exit status 1 when the folder is refused (not a folder, or a folder inside
another backup folder) or when the start is refused (no private LAN address,
the folder cannot be prepared); status 4 when another service holds the
folder or the bus name, or another program listens on the port (the text
names it where the system tells), which no restart mends. The error text is printed. Exit
status 2 for wrong arguments.
)";

struct Arguments {
    bool help = false;
    bool version = false;
    std::string folder;
};

Result<Arguments> parse_arguments(int argc, char** argv) {
    Arguments arguments;
    bool folder_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--version") {
            arguments.version = true;
        } else if (argument == "--help" || argument == "-h") {
            arguments.help = true;
        } else if (argument == "--folder" && i + 1 < argc) {
            arguments.folder = argv[++i];
            folder_given = true;
        } else if (argument.starts_with("--folder=")) {
            arguments.folder = std::string(argument.substr(9));
            folder_given = true;
        } else {
            return Error{fmt::format("unknown argument: {}", argument)};
        }
    }
    if (!arguments.help && !arguments.version && !folder_given) return Error{"--folder DIR is required"};
    return arguments;
}

// The QR payload and code for the phone, for `lan_ip` and the served folder.
void print_qr(const std::string& lan_ip, const std::string& folder) {
    const std::string payload = service::qr_payload(lan_ip, folder);
    fmt::print("QR payload: {}\n", payload);
    if (auto drawing = draw_qr_code(payload)) fmt::print("{}", *drawing);
}

// The private addresses the phone might use, and what the firewall says of
// the port on the interface of the one shown.
void print_reach(const service::ServiceState& state) {
    const auto connectivity = service::get_connectivity(state);
    for (const auto& address : connectivity["addresses"]) {
        fmt::print("address: {} ({}, {})\n", address["address"].get<std::string>(),
                   address["interface"].get<std::string>(), address["kind"].get<std::string>());
    }
    const auto findings = service::check_firewall(state);
    for (const auto& line : service::describe_firewall(findings, state.environment().listen_port)) {
        fmt::print("firewall: {}\n", line);
    }
}

// Waits for SIGINT or SIGTERM and returns it; meanwhile prints the
// library's figures once counted, then a summary of the items committed at
// most once every few seconds, and the new address and QR code whenever the
// address shown to the phone changes.
int serve_until_stopped(const service::ServiceState& state, const sigset_t& stop_signals) {
    constexpr auto summary_interval = std::chrono::seconds(5);
    LibraryReport report(summary_interval);
    const timespec wake_every{0, 250'000'000};
    auto shown_address = state.running_and_lan_ip().second;
    for (;;) {
        if (auto line = report.poll(state.library()->figures(), LibraryReport::Clock::now())) {
            fmt::print("{}\n", *line);
            std::fflush(stdout);
        }
        if (auto address = state.running_and_lan_ip().second; address && address != shown_address) {
            shown_address = address;
            fmt::print("LAN address changed: {}\n", *address);
            print_qr(*address, service::current_status(state).folder.value_or(""));
            print_reach(state);
            std::fflush(stdout);
        }
        const int received = sigtimedwait(&stop_signals, nullptr, &wake_every);
        if (received > 0) return received;
    }
}

constexpr int held_by_another_status = 4;

int fail(const Error& error) {
    fmt::print(stderr, "{}\n", error.message);
    return error.code == platform::held_by_another_code ? held_by_another_status : 1;
}

}  // namespace

int run_headless_server(int argc, char** argv) {
    auto arguments = parse_arguments(argc, argv);
    if (!arguments) {
        fmt::print(stderr, "{}\n\n{}", arguments.error().message, usage_text);
        return 2;
    }
    if (arguments->help) {
        fmt::print("{}", usage_text);
        return 0;
    }
    if (arguments->version) {
        fmt::print("vantrel-server {}\n", product_version);
        return 0;
    }

    // Signals are taken by sigwait below; block them before any thread starts.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    if (auto installed = logging::install({true, platform::log_file_path()}); !installed) {
        fmt::print(stderr, "log file unavailable, logging to standard output only: {}\n", installed.error().message);
    }
    service::raise_open_files_limit();

    service::ServiceState state;
    // This user's window drives the service through the session bus. No
    // session bus (a server with nobody logged in) leaves the service as it
    // is; another service of this user owning the name is a refusal.
    auto bus_export = service_bus::ServiceExport::start(state);
    if (!bus_export && bus_export.error().code == platform::held_by_another_code) return fail(bus_export.error());
    if (!bus_export) logging::warn(logging::Target::lib, "{}，窗口无法操作此服务", bus_export.error().message);
    if (auto chosen = service::set_folder(state, arguments->folder); !chosen) return fail(chosen.error());
    // A folder held by another service, or a port held by another program,
    // fails the start itself.
    auto status = service::start_service(state);
    if (!status) return fail(status.error());

    fmt::print("{} {}\nstatus: {}\n", product_name, product_version, to_json(*status).dump());
    print_qr(status->lan_ip.value_or(""), status->folder.value_or(""));
    print_reach(state);
    std::fflush(stdout);

    const int received = serve_until_stopped(state, stop_signals);
    logging::info(logging::Target::lib, "收到信号 {}，退出", received);
    return 0;
}

}  // namespace vantrel::headless

/*
 * Runs the backup service from the command line, or does one short job (help, version, remembering
 * a folder, verifying, exporting sums) and returns its exit status. run_headless_server settles
 * the short jobs first, and only then blocks the stop signals and sets up the log, the state and
 * the bus export. With --background the target comes from the remembered settings, and the start
 * waits until its disk can be served. Once the folder is set and the service started,
 * serve_until_stopped prints news until a stop signal comes. One ServiceState is passed through
 * waiting, starting and serving.
 */
#include "headless/headless_server.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <vector>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/app_info.h"
#include "logging/log.h"
#include "platform/config_file.h"
#include "platform/disk_identity.h"
#include "platform/folder_lock.h"
#include "platform/log_directory.h"
#include "platform/unit_drop_in.h"
#include "service/awaited_disk.h"
#include "service/backup_disk.h"
#include "service/commands.h"
#include "service/connectivity.h"
#include "service/lan_address.h"
#include "service/remembered_settings.h"
#include "service_bus/service_export.h"
#include "headless/library_summary.h"
#include "headless/terminal_qr.h"
#include "headless/verify_command.h"

namespace vantrel::headless {

namespace {

// Printed to standard output for --help, and to standard error after a refused command line. It
// contains braces, so it must be passed as the argument of a "{}" and not as the format string
// itself. The exit statuses named in it have to agree with those that the code below returns.
constexpr std::string_view usage_text = R"(Usage: vantrel-server --folder DIR
       vantrel-server --background
       vantrel-server --remember DIR
       vantrel-server --verify [DIR]
       vantrel-server --export-sums [DIR]
       vantrel-server --help | --version

Runs the Vantrel backup service without a window, for home servers and tests.

  --folder DIR  the backup folder (an existing directory). The service is
                started on it exactly as the desktop window starts it: the
                folder is prepared and its catalogue checked, then the HTTP
                API listens on 0.0.0.0:5100.
  --background  the remembered settings instead, as the systemd user unit
                runs it: the folder, its disk's identity and the picked
                address from $XDG_CONFIG_HOME/vantrel/vantrel-server.conf
                (default ~/.config/...). While the folder is missing, on a
                mount point with nothing mounted, read-only, or on another
                disk than the remembered one, it prints and logs
                "等待备份磁盘" with the reason, writes nothing, looks again
                every 2 seconds and starts serving once the disk is there.
                It never creates the folder. A folder without a remembered
                identity is recorded with its disk's identity at the first
                start. An earlier ~/.config/vantrel-server.env is moved over
                first and renamed vantrel-server.env.migrated.
  --remember DIR
                writes the settings --background reads: DIR (an absolute
                path) and the identity of its disk when it holds one (else
                the first start records it), and the drop-in
                ~/.config/systemd/user/vantrel-server.service.d/
                vantrel-folder.conf that lets the unit write DIR. A name the
                unit file cannot carry (a control character such as a
                newline, bytes that are not UTF-8) is refused. Then:
                  systemctl --user daemon-reload
                  systemctl --user enable --now vantrel-server
  --verify [DIR]
                reads every stored file of DIR (without DIR, the remembered
                folder) back from the disk and compares it with the SHA-256
                recorded for it, printing the progress, each damaged file
                and each file it could not read. A file stored before hashes
                were kept gets its first hash here and counts as whole. It
                runs beside a serving service, takes no lock and writes
                nothing: no hash, no progress, no repair. Exit status 0 when
                every file is whole, 3 when any is damaged (also when so
                many are that the disk, a cable or Vantrel itself is more
                likely at fault: it says so), 1 when the folder, its
                catalogue or a file could not be read.
  --export-sums [DIR]
                prints the recorded hashes of the stored files in the format
                of sha256sum, with names relative to DIR:
                  cd DIR && vantrel-server --export-sums > sums && sha256sum -c sums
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
names it where the system tells), which no restart mends. The error text is
printed. Exit status 2 for wrong arguments, and with --background for a
settings file that names no folder or cannot be read. A wait for the disk
ends with status 0 at SIGINT or SIGTERM.
)";

// The command line as read, before it is acted on. At most one mode is set, while help and version
// may stand beside it. An empty remember means that the mode was not asked for, which holds
// because parse_arguments refuses an empty name there.
struct Arguments {
    bool help = false;
    bool version = false;
    bool background = false;
    std::string folder;
    std::string remember;
    bool verify = false;
    bool export_sums = false;
    std::optional<std::string> checked_folder;  // of --verify, --export-sums
};

// Goes through the arguments once and checks their combination at the end. An error here comes
// before help is looked at, so an unknown argument beside --help is still refused.
Result<Arguments> parse_arguments(int argc, char** argv) {
    Arguments arguments;
    // Kept apart from the text, so that --folder with an empty name still counts as a mode.
    bool folder_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--version") {
            arguments.version = true;
        } else if (argument == "--help" || argument == "-h") {
            arguments.help = true;
        } else if (argument == "--folder" && i + 1 < argc) {
            // The next argument is taken whatever it looks like: in "--folder --background" the
            // folder is named "--background".
            arguments.folder = argv[++i];
            folder_given = true;
        } else if (argument.starts_with("--folder=")) {
            arguments.folder = std::string(argument.substr(9));
            folder_given = true;
        } else if (argument == "--background") {
            arguments.background = true;
        } else if (argument == "--verify" || argument == "--export-sums") {
            (argument == "--verify" ? arguments.verify : arguments.export_sums) = true;
            // The folder is optional, so the next argument is taken only when it does not start
            // with "--". In "--verify photos" it is the folder; in "--verify --help" it is left
            // for the next turn of the loop.
            if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) arguments.checked_folder = argv[++i];
        } else if (argument == "--remember" && i + 1 < argc) {
            arguments.remember = argv[++i];
            if (arguments.remember.empty()) return Error{"--remember needs a folder"};
        } else {
            // A --folder or --remember at the end of the line also lands here, since their
            // branches need a value after them.
            return Error{fmt::format("unknown argument: {}", argument)};
        }
    }
    // Each mode adds one: "--folder a --verify" gives 2 and is refused, while 0 passes only
    // together with help or version.
    const int modes = int(folder_given) + int(arguments.background) + int(!arguments.remember.empty()) +
                      int(arguments.verify) + int(arguments.export_sums);
    if (modes > 1) return Error{"--folder, --background, --remember, --verify and --export-sums exclude each other"};
    if (!arguments.help && !arguments.version && modes == 0) {
        return Error{"--folder DIR, --background, --remember DIR, --verify or --export-sums is required"};
    }
    return arguments;
}

// The QR payload and code for the phone, for `lan_ip` and the served folder.
void print_qr(const std::string& lan_ip, const std::string& folder) {
    const std::string payload = service::qr_payload(lan_ip, folder);
    fmt::print("QR payload: {}\n", payload);
    // When no code can be drawn, the payload printed above still stands.
    if (auto drawing = draw_qr_code(payload)) fmt::print("{}", *drawing);
}

// The private addresses the phone might use, and what the firewall says of
// the port on the interface of the one shown.
void print_reach(const service::ServiceState& state) {
    const auto connectivity = service::get_connectivity(state);
    // The three members are read as strings without a check, so each address must carry them as
    // text; nlohmann throws on another type.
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
    // A quarter of a second, which bounds how long the loop sleeps before it looks at the figures
    // and the address again.
    const timespec wake_every{0, 250'000'000};
    auto shown_address = state.running_and_lan_ip().second;
    for (;;) {
        // The interval was handed to report, so the loop only asks on each turn and prints when a
        // line comes back.
        if (auto line = report.poll(state.library()->figures(), LibraryReport::Clock::now())) {
            fmt::print("{}\n", *line);
            // Standard output is block-buffered when it is a pipe or a file; without the flush the
            // line could stay there unseen.
            std::fflush(stdout);
        }
        // A lost address is passed over and shown_address is kept. Going from A to none and back
        // to A prints nothing; going from A to none to B prints once, for B.
        if (auto address = state.running_and_lan_ip().second; address && address != shown_address) {
            shown_address = address;
            fmt::print("LAN address changed: {}\n", *address);
            print_qr(*address, service::current_status(state).folder.value_or(""));
            print_reach(state);
            std::fflush(stdout);
        }
        // Relies on both signals being blocked, or their default action would end the process. A
        // timeout gives -1, and the loop goes round again.
        const int received = sigtimedwait(&stop_signals, nullptr, &wake_every);
        if (received > 0) return received;
    }
}

constexpr int held_by_another_status = 4;
constexpr int wrong_settings_status = 2;

// Prints the error and takes the exit status from its code, not from its text: 4 when another
// holder is in the way, otherwise 1.
int fail(const Error& error) {
    fmt::print(stderr, "{}\n", error.message);
    return error.code == platform::held_by_another_code ? held_by_another_status : 1;
}

// What is served: the folder, and with --background what was remembered
// with it.
struct Target {
    std::string folder;
    // Empty when no identity was remembered; apply_remembered then tries to record one after the
    // start.
    std::optional<std::string> disk_id;
    std::optional<std::string> address;
    bool background = false;
};

// The remembered settings for --background, the environment file of an
// earlier release moved over first; the text and exit status 2 when they
// name no folder or cannot be read, which no wait mends.
Result<Target> remembered_target() {
    const auto config_home = platform::config_home();
    // A failed move is only logged, and the settings file is still read, so settings that are
    // already in place keep working.
    if (auto migrated = service::migrate_environment_file(config_home); !migrated) {
        logging::warn(logging::Target::lib, "未能迁移旧的设置: {}", migrated.error().message);
    }
    const auto file = service::settings_path(config_home);
    auto settings = service::read_settings(file);
    if (!settings) return Error{"设置文件无法读取: " + settings.error().message};
    // The read itself worked; this asks whether it found settings at all, and whether they name a
    // folder.
    if (!*settings || !(*settings)->folder) {
        return Error{fmt::format("没有设置备份文件夹：请在窗口中打开“后台持续备份”，或在 {} 中写入 folder=/备份文件夹的路径",
                                 file.string())};
    }
    const auto& remembered = **settings;
    // The final true marks a background start, for which fail_start also sends a notice.
    return Target{remembered.folder->string(), remembered.disk_id, remembered.address, true};
}

// Waits until the remembered disk can be served, saying why not once per
// change of reason; returns the stop signal when one came first, else 0.
int wait_for_disk(service::ServiceState& state, const Target& target, const sigset_t& stop_signals) {
    const auto mount_rule = service::system_mount_rule();
    const timespec look_every{2, 0};
    std::optional<std::string> said;
    for (;;) {
        // The disk is looked at before the first sleep, so one that is ready costs no wait.
        auto reason = service::why_disk_not_ready(target.folder, target.disk_id, mount_rule);
        // Set on each look, also when there is no reason, so that an earlier reason does not stay
        // in the state once the disk is ready.
        state.set_awaited_disk(reason);  // the window shows it through the bus
        if (!reason) {
            if (said) logging::info(logging::Target::lib, "备份磁盘已就绪: {}", target.folder);
            return 0;
        }
        // Compared with the last reason logged: looks that give A, A, B, B log two lines, one for
        // A and one for B.
        if (reason != said) {
            // The log goes to standard output too (the unit's journal).
            logging::info(logging::Target::lib, "等待备份磁盘: {}", *reason);
            said = reason;
        }
        // Sleeps for two seconds unless a stop signal comes first; a result of -1 leads to the
        // next look.
        const int received = sigtimedwait(&stop_signals, nullptr, &look_every);
        if (received > 0) return received;
    }
}

// After a --background start: the picked address while this machine still
// has it, and the disk's identity when none was remembered.
void apply_remembered(service::ServiceState& state, const Target& target) {
    if (target.address) {
        const auto& list = state.environment().list_lan_addresses;
        // The lister may be unset. There are then no candidates, and the remembered address is
        // reported as gone.
        const auto candidates = list ? list() : std::vector<service::LanCandidate>{};
        if (std::ranges::any_of(candidates, [&](const auto& c) { return c.address == *target.address; })) {
            state.choose_lan_ip(*target.address);
            logging::info(logging::Target::lib, "使用记住的局域网地址: {}", *target.address);
        } else {
            logging::warn(logging::Target::lib, "记住的局域网地址已不在本机: {}", *target.address);
        }
    }
    if (!target.disk_id) {
        auto id = platform::read_identity_file(target.folder);
        // Needs both a read that worked and an identity that was found. Otherwise nothing is
        // recorded here and the service runs on.
        if (id && *id) {
            // A failure to record only warns, since the service has already started.
            if (auto recorded = service::record_disk_id(platform::config_home(), **id); !recorded) {
                logging::warn(logging::Target::lib, "未能记住备份磁盘的标识: {}", recorded.error().message);
            } else {
                logging::info(logging::Target::lib, "已记住备份磁盘的标识: {}", **id);
            }
        }
    }
}

// How long a start's failure notice may take to leave before the exit.
constexpr auto last_notice_time = std::chrono::seconds(2);

// A start that failed; in the background (at login, nobody watching) the
// person is told, and the notice leaves before the unit exits.
int fail_start(service::ServiceState& state, const Target& target, const Error& error) {
    if (target.background) {
        state.notices().tell(service::start_failed_notice(error.message));
        state.notices().flush(last_notice_time);
    }
    // The notice does not alter the exit status, which still follows from the error's code.
    return fail(error);
}

// --remember: the settings and the unit's drop-in for `folder`.
int remember(const std::string& folder) {
    // front() needs at least one character, which parse_arguments ensures. A relative path is
    // refused because it would name another folder in a process with another working directory.
    if (folder.front() != '/') {
        fmt::print(stderr, "--remember needs an absolute path: {}\n", folder);
        return wrong_settings_status;
    }
    std::optional<std::string> disk_id;
    // A folder whose identity is missing or unreadable is remembered all the same, with an empty
    // disk_id.
    if (auto id = platform::read_identity_file(folder); id && *id) disk_id = **id;
    const auto config_home = platform::config_home();
    if (auto remembered = service::remember_for_background(config_home, folder, disk_id, std::nullopt);
        !remembered) {
        fmt::print(stderr, "{}\n", remembered.error().message);
        return 1;
    }
    // systemd picks up a new drop-in on daemon-reload, so that command is printed ahead of the one
    // that starts the unit.
    fmt::print("remembered {} ({}) in {}\nthe unit may write it through {}\nnow run:\n"
               "  systemctl --user daemon-reload\n  systemctl --user enable --now vantrel-server\n",
               folder, disk_id ? "disk " + *disk_id : "its disk is recorded at the first start",
               service::settings_path(config_home).string(), platform::folder_drop_in_path(config_home).string());
    return 0;
}

}  // namespace

// The result is the exit status: 1 or 4 from fail, 2 for a bad command line or bad settings, 0 for
// help, version or a stop signal. The other short jobs return their own.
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

    // These jobs return before this function blocks the signals, installs the log or claims the
    // bus name.
    if (!arguments->remember.empty()) return remember(arguments->remember);
    if (arguments->verify) return run_verify(arguments->checked_folder);
    if (arguments->export_sums) return run_export_sums(arguments->checked_folder);

    // Signals are taken by sigwait below; block them before any thread starts.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // New threads inherit the mask of the thread that starts them. One started earlier could
    // receive the signal unblocked, and the process would end instead of sigtimedwait returning
    // it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    if (auto installed = logging::install({true, platform::log_file_path()}); !installed) {
        fmt::print(stderr, "log file unavailable, logging to standard output only: {}\n", installed.error().message);
    }
    service::raise_open_files_limit();

    // Must be declared before bus_export: locals are destroyed in reverse order, so the export
    // goes away while the state it was given still exists.
    service::ServiceState state;
    // This user's window drives the service through the session bus, also
    // while it waits for its disk. No session bus (a server with nobody
    // logged in) leaves the service as it is; another service of this user
    // owning the name is a refusal.
    auto bus_export = service_bus::ServiceExport::start(state);
    if (!bus_export && bus_export.error().code == platform::held_by_another_code) return fail(bus_export.error());
    if (!bus_export) logging::warn(logging::Target::lib, "{}，窗口无法操作此服务", bus_export.error().message);

    Target target;
    // Empty with --background, where the remembered target replaces the whole struct below.
    target.folder = arguments->folder;
    if (arguments->background) {
        auto remembered = remembered_target();
        if (!remembered) {
            fmt::print(stderr, "{}\n", remembered.error().message);
            return wrong_settings_status;
        }
        target = std::move(*remembered);
        // A stop signal during the wait ends the run with status 0, before set_folder or
        // start_service is called.
        if (const int received = wait_for_disk(state, target, stop_signals); received > 0) {
            logging::info(logging::Target::lib, "收到信号 {}，退出", received);
            return 0;
        }
    }

    // The folder has to be in the state first, because start_service is given nothing but the
    // state.
    if (auto chosen = service::set_folder(state, target.folder); !chosen) {
        return fail_start(state, target, chosen.error());
    }
    // A folder held by another service, or a port held by another program,
    // fails the start itself.
    auto status = service::start_service(state);
    if (!status) return fail_start(state, target, status.error());
    if (target.background) {
        apply_remembered(state, target);
        // apply_remembered may have chosen another address, so the status is read again before it
        // is printed and put into the QR code.
        status = service::current_status(state);
    }

    fmt::print("{} {}\nstatus: {}\n", product_name, product_version, to_json(*status).dump());
    // A missing address or folder becomes empty text here.
    print_qr(status->lan_ip.value_or(""), status->folder.value_or(""));
    print_reach(state);
    std::fflush(stdout);

    // Blocks until SIGINT or SIGTERM. On return bus_export is destroyed first, then the state.
    const int received = serve_until_stopped(state, stop_signals);
    logging::info(logging::Target::lib, "收到信号 {}，退出", received);
    return 0;
}

}  // namespace vantrel::headless

// The window's commands, registered plugin by plugin in a fixed order (log,
// opener, dialog, single instance), then the service commands. The
// portable part reads and checks arguments; what needs the desktop (dialogs,
// launching links) is handed in by the toolkit backend as `Desktop`.
// Build the table on the main loop; the commands run there too, except the
// service commands, which run in call order on the worker.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "service/service_state.h"
#include "shell/bridge.h"
#include "shell/serial_worker.h"

namespace vantrel::shell {

enum class Plugin { log, opener, dialog, single_instance };
inline constexpr std::array<Plugin, 4> plugin_order = {Plugin::log, Plugin::opener, Plugin::dialog,
                                                       Plugin::single_instance};
std::string_view plugin_name(Plugin plugin);

// "dialog.open" {options:{directory, multiple, title, defaultPath}}
struct OpenDialogOptions {
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::string default_path;
};
// "dialog.save" {options:{title, defaultPath}}
struct SaveDialogOptions {
    std::string title;
    std::string default_path;
};
// "dialog.message" {message, options:{title, kind}}; kind "info", "warning" or "error"
struct MessageDialogOptions {
    std::string message;
    std::string title;
    std::string kind = "info";
};

// What the desktop backend does for the plugins, on the main loop. A dialog
// replies with the chosen path(s) or null when cancelled.
struct Desktop {
    std::function<void(const OpenDialogOptions&, Reply)> open_dialog;
    std::function<void(const SaveDialogOptions&, Reply)> save_dialog;
    std::function<void(const MessageDialogOptions&, Reply)> message_dialog;
    std::function<Status(const std::string& url)> open_link;
    std::function<Status(const std::string& path)> reveal;
};

// Only "mailto:", "tel:", "http://" and "https://" links may be opened.
Status check_link(std::string_view url);

// Logs one record of the page ("log.write" {level 1-5, message, location})
// under the page target: the message, then " @ " and the location if given.
Status write_page_log(const nlohmann::json& arguments);

struct CommandSetup {
    CommandTable table;
    // Plugin names in the order they registered, then "commands".
    std::vector<std::string> registered;
};

// Registers the plugins in `plugin_order`, then the service commands, which go
// to `worker` one at a time: each of `service::service_commands()`.
Result<CommandSetup> build_commands(service::ServiceState& state, SerialWorker& worker, Desktop desktop);

}  // namespace vantrel::shell

// The window's commands: the shell's own that the page calls (the log, the
// folder dialog, showing a folder in the file manager), then the service
// commands. The portable part reads and checks arguments; what needs the
// desktop (the dialog, launching links and folders) is handed in by the
// toolkit backend as `Desktop`. Build the table on the main loop; the commands
// run there too, except the service commands, which run in call order on the
// worker.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/background_switch.h"
#include "shell/bridge.h"
#include "shell/service_route.h"
#include "shell/serial_worker.h"

namespace vantrel::shell {

// "dialog.open" {options:{directory, multiple, title, defaultPath}}
struct OpenDialogOptions {
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::string default_path;
};

// What the desktop backend does for the shell, on the main loop. The dialog
// replies with the chosen path(s) or null when cancelled; open_link serves
// the page's navigation to links outside the window (Engine::allow_navigation).
struct Desktop {
    std::function<void(const OpenDialogOptions&, Reply)> open_dialog;
    std::function<Status(const std::string& url)> open_link;
    std::function<Status(const std::string& path)> reveal;
};

// Only "mailto:", "tel:", "http://" and "https://" links may be opened.
Status check_link(std::string_view url);

// Logs one record of the page ("log.write" {level 1-5, message, location})
// under the page target: the message, then " @ " and the location if given.
Status write_page_log(const nlohmann::json& arguments);

// The shell's commands ("log.write", "dialog.open", "opener.reveal"), then
// each of `service::service_commands()`, which go to `worker` one at a time
// and there to `route`, then the background switch's ("get_background",
// "set_background" {on}, "enable_linger"), also on `worker`.
Result<CommandTable> build_commands(ServiceRoute& route, BackgroundSwitch& background, SerialWorker& worker,
                                   Desktop desktop);

}  // namespace vantrel::shell

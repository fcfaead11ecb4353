/*
 * Builds the table that maps a command name from the page to a handler and its reply. The log,
 * reveal and dialog handlers do their work in the call itself. The service and background handlers
 * only queue a job with a copy of the arguments, and the job replies from the worker's thread. The
 * route, switch and worker are held by reference, so they must outlive the table and each queued
 * job.
 */
#include "shell/plugins.h"

#include <fmt/format.h>

#include "common/json_arguments.h"
#include "logging/log.h"
#include "platform/user_units.h"
#include "service/commands.h"
#include "shell/window_log.h"

namespace vantrel::shell {

namespace {

// A Status carries no value on success, so the page gets JSON null then, and the error otherwise.
void answer_status(const Reply& reply, Status status) {
    if (!status) return reply(status.error());
    reply(nlohmann::ordered_json(nullptr));
}

Status register_log(CommandTable& table) {
    return table.add("log.write", [](const nlohmann::json& arguments, Reply reply) {
        answer_status(reply, write_page_log(arguments));
    });
}

Status register_opener(CommandTable& table, const Desktop& desktop) {
    // The function is copied out of `desktop`, because that reference is to a parameter of
    // build_commands, which is gone once the table has been returned.
    return table.add("opener.reveal", [reveal = desktop.reveal](const nlohmann::json& arguments, Reply reply) {
        auto path = JsonArguments("opener.reveal", arguments).text("path");
        if (!path) return reply(path.error());
        answer_status(reply, reveal(*path));
    });
}

// The first option that cannot be read ends the reading with its error, so no dialog opens on
// half-read options.
Result<OpenDialogOptions> read_open_dialog(const nlohmann::json& arguments) {
    const auto options = JsonArguments("dialog.open", arguments).object_or_empty("options");
    auto directory = options.flag_or("directory", false);
    if (!directory) return directory.error();
    auto multiple = options.flag_or("multiple", false);
    if (!multiple) return multiple.error();
    auto title = options.text_or("title", {});
    if (!title) return title.error();
    auto default_path = options.text_or("defaultPath", {});
    if (!default_path) return default_path.error();
    return OpenDialogOptions{*directory, *multiple, std::move(*title), std::move(*default_path)};
}

Status register_dialog(CommandTable& table, const Desktop& desktop) {
    return table.add("dialog.open", [show = desktop.open_dialog](const nlohmann::json& arguments, Reply reply) {
        auto options = read_open_dialog(arguments);
        if (!options) return reply(options.error());
        // The reply goes along with the call, and the dialog answers it once the person has chosen
        // or cancelled. Nothing here may use it after this.
        show(*options, std::move(reply));
    });
}

// With the background switch on, the window never serves: a start goes
// to the unit's service, started first if it is stopped.
Status register_service_commands(CommandTable& table, ServiceRoute& route, BackgroundSwitch& background,
                                 SerialWorker& worker) {
    for (const service::ServiceCommand& command : service::service_commands()) {
        auto added = table.add(std::string(command.name), [&route, &background, &worker, command](
                                                              const nlohmann::json& arguments, Reply reply) {
            // The job runs after this handler has returned, so it takes its own copies of
            // `command` and `arguments` and takes over the reply.
            worker.post([&route, &background, command, arguments, reply = std::move(reply)] {
                // A job must not throw on the worker, so a standard exception becomes an error
                // reply that names the command, such as "start_service failed: ...".
                try {
                    // This must come before route.run, which decides during that same call whether
                    // the background service or this process answers.
                    if (command.name == "start_service") background.start_if_enabled();
                    reply(route.run(command, arguments));
                } catch (const std::exception& failure) {
                    reply(Error{fmt::format("{} failed: {}", command.name, failure.what())});
                }
            });
        });
        if (!added) return added;
    }
    return {};
}

// The switch's commands go to the worker: they wait for the user's service
// manager and for the service to hand over.
Status register_background(CommandTable& table, BackgroundSwitch& background, SerialWorker& worker) {
    using Run = std::function<Result<nlohmann::ordered_json>(const nlohmann::json&)>;
    // One signature for the whole list lets the loop below give each command the same queueing and
    // the same exception guard.
    const std::pair<const char*, Run> commands[] = {
        {"get_background", [&background](const nlohmann::json&) -> Result<nlohmann::ordered_json> {
             return background.describe();
         }},
        {"set_background", [&background](const nlohmann::json& arguments) -> Result<nlohmann::ordered_json> {
             auto on = JsonArguments("set_background", arguments).flag_or("on", false);
             // A flag that cannot be read ends the command before the switch is touched in either
             // direction.
             if (!on) return on.error();
             return *on ? background.turn_on() : background.turn_off();
         }},
        {"enable_linger", [](const nlohmann::json&) -> Result<nlohmann::ordered_json> {
             // Lingering makes systemd keep the user's service manager, and so the units it runs,
             // alive after logout.
             if (auto lingering = platform::set_user_lingering(true); !lingering) {
                 return Error{"未能保持后台服务在注销后运行: " + lingering.error().message};
             }
             return nlohmann::ordered_json(nullptr);
         }},
    };
    for (const auto& [name, run] : commands) {
        // `name` points to a string literal, so copying the pointer is enough. `run` must be
        // copied, as the array ends with this function.
        auto added = table.add(name, [&worker, name, run](const nlohmann::json& arguments, Reply reply) {
            worker.post([name, run, arguments, reply = std::move(reply)] {
                try {
                    reply(run(arguments));
                } catch (const std::exception& failure) {
                    reply(Error{fmt::format("{} failed: {}", name, failure.what())});
                }
            });
        });
        if (!added) return added;
    }
    return {};
}

}  // namespace

Status check_link(std::string_view url) {
    for (std::string_view allowed : {"mailto:", "tel:", "http://", "https://"}) {
        if (url.starts_with(allowed)) return {};
    }
    return Error{fmt::format("links of this kind may not be opened: {}", url)};
}

Status write_page_log(const nlohmann::json& arguments) {
    const JsonArguments reader("log.write", arguments);
    const auto number = reader.number("level");
    if (!number) return number.error();
    const auto level = level_from_bridge(*number);
    // Level 4 goes on as warn, while 0 and 6 stand for no level and are refused before the message
    // is read.
    if (!level) return Error{fmt::format("unknown log level {} (1 to 5)", *number)};
    auto message = reader.text("message");
    if (!message) return message.error();

    // A location of another type is left out, as an empty one is.
    const auto location = reader.text_or("location", {});
    if (location && !location->empty()) {
        // The page's text is an argument and not the format string, so braces in a message are
        // logged as they stand.
        logging::log(*level, logging::Target::page, "{} @ {}", *message, *location);
    } else {
        logging::log(*level, logging::Target::page, "{}", *message);
    }
    return {};
}

// Only open_dialog and reveal are copied out of `desktop`; open_link gets no command. The first
// add that fails ends the build, so a caller never receives a partly filled table.
Result<CommandTable> build_commands(ServiceRoute& route, BackgroundSwitch& background, SerialWorker& worker,
                                   Desktop desktop) {
    CommandTable table;
    if (auto added = register_log(table); !added) return added.error();
    if (auto added = register_opener(table, desktop); !added) return added.error();
    if (auto added = register_dialog(table, desktop); !added) return added.error();
    if (auto added = register_service_commands(table, route, background, worker); !added) return added.error();
    if (auto added = register_background(table, background, worker); !added) return added.error();
    return table;
}

}  // namespace vantrel::shell

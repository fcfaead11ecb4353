#include "shell/plugins.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "service/commands.h"
#include "shell/window_log.h"

namespace vantrel::shell {

namespace {

// The object under "options", or an empty object.
const nlohmann::json& options_of(const nlohmann::json& arguments) {
    static const nlohmann::json none = nlohmann::json::object();
    const auto found = arguments.find("options");
    return found != arguments.end() && found->is_object() ? *found : none;
}

template <class T>
T member_or(const nlohmann::json& object, const char* name, T fallback) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return fallback;
    return found->get<T>();  // a member of the wrong type throws; the bridge answers with the error
}

Result<std::string> text_argument(const nlohmann::json& arguments, const char* name) {
    const auto found = arguments.find(name);
    if (found == arguments.end() || !found->is_string()) {
        return Error{fmt::format("the text argument \"{}\" is missing", name)};
    }
    return found->get<std::string>();
}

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
    if (auto added = table.add("opener.open_link",
                               [open = desktop.open_link](const nlohmann::json& arguments, Reply reply) {
                                   auto url = text_argument(arguments, "url");
                                   if (!url) return reply(url.error());
                                   if (auto allowed = check_link(*url); !allowed) return reply(allowed.error());
                                   answer_status(reply, open(*url));
                               });
        !added) {
        return added;
    }
    return table.add("opener.reveal", [reveal = desktop.reveal](const nlohmann::json& arguments, Reply reply) {
        auto path = text_argument(arguments, "path");
        if (!path) return reply(path.error());
        answer_status(reply, reveal(*path));
    });
}

Status register_dialog(CommandTable& table, const Desktop& desktop) {
    if (auto added = table.add("dialog.open",
                               [open = desktop.open_dialog](const nlohmann::json& arguments, Reply reply) {
                                   const auto& options = options_of(arguments);
                                   open(OpenDialogOptions{member_or(options, "directory", false),
                                                          member_or(options, "multiple", false),
                                                          member_or(options, "title", std::string()),
                                                          member_or(options, "defaultPath", std::string())},
                                        std::move(reply));
                               });
        !added) {
        return added;
    }
    if (auto added = table.add("dialog.save",
                               [save = desktop.save_dialog](const nlohmann::json& arguments, Reply reply) {
                                   const auto& options = options_of(arguments);
                                   save(SaveDialogOptions{member_or(options, "title", std::string()),
                                                          member_or(options, "defaultPath", std::string())},
                                        std::move(reply));
                               });
        !added) {
        return added;
    }
    return table.add("dialog.message", [show = desktop.message_dialog](const nlohmann::json& arguments, Reply reply) {
        auto message = text_argument(arguments, "message");
        if (!message) return reply(message.error());
        const auto& options = options_of(arguments);
        show(MessageDialogOptions{*message, member_or(options, "title", std::string()),
                                  member_or(options, "kind", std::string("info"))},
             std::move(reply));
    });
}

Status register_service_commands(CommandTable& table, service::ServiceState& state, SerialWorker& worker) {
    for (std::string_view name : service_command_names) {
        auto added = table.add(std::string(name), [&state, &worker, name](const nlohmann::json& arguments, Reply reply) {
            worker.post([&state, name, arguments, reply = std::move(reply)] {
                try {
                    reply(service::dispatch_command(state, name, arguments));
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

std::string_view plugin_name(Plugin plugin) {
    switch (plugin) {
        case Plugin::log: return "log";
        case Plugin::opener: return "opener";
        case Plugin::dialog: return "dialog";
        case Plugin::single_instance: return "single-instance";
    }
    return "unknown";
}

Status check_link(std::string_view url) {
    for (std::string_view allowed : {"mailto:", "tel:", "http://", "https://"}) {
        if (url.starts_with(allowed)) return {};
    }
    return Error{fmt::format("links of this kind may not be opened: {}", url)};
}

Status write_page_log(const nlohmann::json& arguments) {
    const auto level_member = arguments.find("level");
    if (level_member == arguments.end() || !level_member->is_number_integer()) {
        return Error{"the number argument \"level\" is missing"};
    }
    const auto level = level_from_bridge(level_member->get<int>());
    if (!level) return Error{fmt::format("unknown log level {} (1 to 5)", level_member->get<int>())};
    auto message = text_argument(arguments, "message");
    if (!message) return message.error();

    const auto location = arguments.find("location");
    if (location != arguments.end() && location->is_string() && !location->get<std::string>().empty()) {
        logging::log(*level, logging::Target::page, "{} @ {}", *message, location->get<std::string>());
    } else {
        logging::log(*level, logging::Target::page, "{}", *message);
    }
    return {};
}

Result<CommandSetup> build_commands(service::ServiceState& state, SerialWorker& worker, Desktop desktop) {
    CommandSetup setup;
    for (Plugin plugin : plugin_order) {
        Status added;
        switch (plugin) {
            case Plugin::log: added = register_log(setup.table); break;
            case Plugin::opener: added = register_opener(setup.table, desktop); break;
            case Plugin::dialog: added = register_dialog(setup.table, desktop); break;
            case Plugin::single_instance: break;  // no commands: it acts when a second copy starts
        }
        if (!added) return added.error();
        setup.registered.emplace_back(plugin_name(plugin));
    }
    if (auto added = register_service_commands(setup.table, state, worker); !added) return added.error();
    setup.registered.emplace_back("commands");
    return setup;
}

}  // namespace vantrel::shell

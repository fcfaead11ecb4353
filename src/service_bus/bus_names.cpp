/*
 * Derives method names from command names, and finds a command by converting each name forward and
 * comparing.
 */
#include "service_bus/bus_names.h"

#include <cctype>

#include "service/commands.h"

namespace vantrel::service_bus {

std::string method_name(std::string_view command) {
    std::string method;
    bool word_start = true;
    for (const char c : command) {
        if (c == '_') {
            word_start = true;
            continue;
        }
        // toupper is undefined for a negative char, hence the cast to unsigned char first.
        method += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        word_start = false;
    }
    return method;
}

std::optional<std::string_view> command_of_method(std::string_view method) {
    for (const auto& command : service::service_commands()) {
        if (method_name(command.name) == method) return command.name;
    }
    return std::nullopt;
}

}  // namespace vantrel::service_bus

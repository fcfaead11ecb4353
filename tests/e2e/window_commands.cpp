// Plays the window's page for the end-to-end tests that cannot use the real
// window: reads one command a line from standard input, "NAME" or
// "NAME {JSON arguments}", runs it through the same bridge the page's calls
// reach, and prints one line per command: "ok <JSON>" or "error <text>". The
// service it starts runs until standard input ends. Logs go to the log file
// only, so that standard output holds nothing but the replies.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "logging/log.h"
#include "platform/log_directory.h"
#include "service/commands.h"
#include "service/service_state.h"

namespace {

void reply(const std::string& line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
}

void run_command_line(vantrel::service::ServiceState& state, const std::string& line) {
    const auto space = line.find(' ');
    const std::string name = line.substr(0, space);
    nlohmann::json arguments = nlohmann::json::object();
    if (space != std::string::npos) {
        arguments = nlohmann::json::parse(line.substr(space + 1), nullptr, false);
        if (arguments.is_discarded()) return reply("error the arguments are not JSON");
    }
    auto answer = vantrel::service::dispatch_command(state, name, arguments);
    if (!answer) return reply("error " + answer.error().message);
    reply("ok " + answer->dump());
}

}  // namespace

int main() {
    if (auto installed = vantrel::logging::install({false, vantrel::platform::log_file_path()}); !installed) {
        fmt::print(stderr, "log file unavailable: {}\n", installed.error().message);
    }
    vantrel::service::ServiceState state;
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty()) run_command_line(state, line);
    }
    return 0;
}

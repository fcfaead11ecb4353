// The command bridge between the page and native code, without any toolkit:
// the message format ({id, cmd, args} in, __answer(id, ok, value) out), the
// command table, and the guarantee that every call is answered exactly once
// (unknown name, unreadable message, failing or silent command: an error).
// handle() and the answers run on the main loop; replies may come from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vantrel::shell {

// One call of the page: `{"id":N,"cmd":"name","args":{...}}`, id first.
struct Call {
    std::uint64_t id = 0;
    std::string command;
    nlohmann::json arguments;
};

// The answer to one call: ok with the JSON result, or the error text.
struct Answer {
    std::uint64_t id = 0;
    bool ok = false;
    nlohmann::ordered_json value;
};

// Reads a call. A message whose JSON cannot be read still yields its id when
// the text starts with `{"id":N` (the page's script always writes the id
// first), so that the call can be answered with the error; `id` is absent only
// when no id can be found at all.
struct ParsedCall {
    std::optional<std::uint64_t> id;
    Result<Call> call;
};
ParsedCall parse_call(std::string_view message);

// The script that settles the call's promise in the page.
std::string answer_script(const Answer& answer);
// The script that hands a window event to the page's listeners.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

// How a command hands back its outcome. Call it once, from any thread;
// further calls are ignored. If it is dropped uncalled, the call is answered
// with an error, so no promise in the page waits for ever.
class Reply {
public:
    using Deliver = std::function<void(Result<nlohmann::ordered_json>)>;
    explicit Reply(Deliver deliver);

    void operator()(Result<nlohmann::ordered_json> outcome) const;

private:
    class Once;
    std::shared_ptr<Once> once_;
};

// A command: reads its arguments, does its work now or later, and replies.
using Command = std::function<void(const nlohmann::json& arguments, Reply reply)>;

// Commands by name, registered by the shell (shell/plugins.h). The bridge
// knows no commands of its own.
class CommandTable {
public:
    // Fails when the name is taken already.
    Status add(std::string name, Command command);
    const Command* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, Command, std::less<>> commands_;
};

// Runs a closure on the main loop; safe to call from any thread.
using PostToMain = std::function<void(std::function<void()>)>;
// Sends an answer to the page; called on the main loop only.
using SendAnswer = std::function<void(const Answer&)>;

class Bridge {
public:
    Bridge(CommandTable table, PostToMain post, SendAnswer send);

    // Handles one message from the page: finds the command and runs it with
    // a Reply that posts the answer to the main loop. Main loop only.
    void handle(std::string_view message);

private:
    CommandTable table_;
    PostToMain post_;
    SendAnswer send_;
};

// The shell's own error texts.
std::string unknown_command_text(std::string_view name);

}  // namespace vantrel::shell

/*
 * A page message is parsed into a call, matched to a command by name and run with a Reply tied to
 * the call's id. The outcome may arrive during the run or much later; it is posted to the main
 * loop and only there sent to the page. Copies of a Reply share one state, which lets the first
 * outcome through and supplies an error when the last copy is dropped unused.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <exception>

namespace vantrel::shell {

namespace {

// Matched byte for byte: a space after the brace or the colon means that no id is recovered.
constexpr std::string_view id_prefix = R"({"id":)";

// The id of a message whose JSON could not be read, from its fixed opening.
std::optional<std::uint64_t> leading_id(std::string_view message) {
    if (!message.starts_with(id_prefix)) return std::nullopt;
    const std::string_view rest = message.substr(id_prefix.size());
    std::uint64_t id = 0;
    // The cut-off text {"id":7,"cmd": gives 7. A minus sign, a leading space or a number too large
    // for 64 bits gives no id.
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc{} || end == rest.data()) return std::nullopt;
    return id;
}

std::string dump(const nlohmann::ordered_json& value) {
    // Invalid UTF-8 in a result (a file name) becomes U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string unknown_command_text(std::string_view name) { return fmt::format("unknown command: {}", name); }

ParsedCall parse_call(std::string_view message) {
    const auto json = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return {leading_id(message), Error{"malformed call: the message is not JSON"}};
    if (!json.is_object()) return {std::nullopt, Error{"malformed call: the message is not an object"}};

    const auto id = json.find("id");
    // The parser stores -1 as signed and 1.0 as floating point, so both are refused here, and the
    // call gets no answer.
    if (id == json.end() || !id->is_number_unsigned()) {
        return {std::nullopt, Error{"malformed call: no numeric id"}};
    }
    const auto number = id->get<std::uint64_t>();
    const auto command = json.find("cmd");
    if (command == json.end() || !command->is_string()) {
        // From here on the id is known, so each error carries it and the page's call can be
        // settled.
        return {number, Error{"malformed call: no command name"}};
    }
    Call call{number, command->get<std::string>(), nlohmann::json::object()};
    // Absent or null arguments leave the empty object in place, so a command is always handed an
    // object; a list or a string is refused.
    if (const auto arguments = json.find("args"); arguments != json.end() && !arguments->is_null()) {
        if (!arguments->is_object()) return {number, Error{"malformed call: the arguments are not an object"}};
        call.arguments = *arguments;
    }
    return {number, std::move(call)};
}

std::string answer_script(const Answer& answer) {
    // The value is written as JSON straight into the script, where quotes in strings are already
    // escaped. Id 7 with a null result gives window.vantrel.__answer(7,true,null);
    return fmt::format("window.vantrel.__answer({},{},{});", answer.id, answer.ok ? "true" : "false",
                       dump(answer.value));
}

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
    // The event name goes through dump too, which turns it into a quoted script string.
    return fmt::format("window.vantrel.__emit({},{});", dump(nlohmann::ordered_json(event)), dump(payload));
}

// Holds the deliver function until the first outcome; answers with an error
// if the last copy of the Reply goes away unused.
class Reply::Once {
public:
    explicit Once(Deliver deliver) : deliver_(std::move(deliver)) {}
    ~Once() {
        // Runs on whichever thread drops the last copy, so the deliver function must be callable
        // from there.
        if (!answered_.exchange(true)) deliver_(Error{"the command ended without an answer"});
    }
    Once(const Once&) = delete;
    Once& operator=(const Once&) = delete;

    void answer(Result<nlohmann::ordered_json> outcome) {
        // exchange returns the earlier value, so of two threads answering together just one sees
        // false and delivers.
        if (!answered_.exchange(true)) deliver_(std::move(outcome));
    }

private:
    Deliver deliver_;
    std::atomic<bool> answered_{false};  // the first outcome wins, from whichever thread
};

// A shared pointer lets commands copy the Reply into closures and other threads while all copies
// still count as one answer.
Reply::Reply(Deliver deliver) : once_(std::make_shared<Once>(std::move(deliver))) {}

void Reply::operator()(Result<nlohmann::ordered_json> outcome) const { once_->answer(std::move(outcome)); }

Status CommandTable::add(std::string name, Command command) {
    // Checked first because emplace would leave the earlier command in place without reporting the
    // clash.
    if (commands_.contains(name)) return Error{fmt::format("the command {} is registered twice", name)};
    commands_.emplace(std::move(name), std::move(command));
    return {};
}

const Command* CommandTable::find(std::string_view name) const {
    const auto found = commands_.find(name);
    // The pointer refers to the table's own entry and stays valid when more commands are added, as
    // map entries do not move.
    return found == commands_.end() ? nullptr : &found->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> names;
    // The map keeps its keys sorted, so the names come out in that order and not in order of
    // registration.
    for (const auto& [name, command] : commands_) names.push_back(name);
    return names;
}

Bridge::Bridge(CommandTable table, PostToMain post, SendAnswer send)
    : table_(std::move(table)), post_(std::move(post)), send_(std::move(send)) {}

void Bridge::handle(std::string_view message) {
    auto parsed = parse_call(message);
    if (!parsed.id) return;  // nobody can be waiting for a call without an id

    const std::uint64_t id = *parsed.id;
    // The closure copies the two functions instead of capturing the bridge, so a late reply does
    // not reach into this object.
    Reply reply([id, post = post_, send = send_](Result<nlohmann::ordered_json> outcome) {
        Answer answer{id, outcome.ok(), {}};
        // A failure travels as its message in a JSON string, with ok false telling the page which
        // kind it got.
        answer.value = outcome.ok() ? std::move(outcome.value()) : nlohmann::ordered_json(outcome.error().message);
        post([send, answer = std::move(answer)] { send(answer); });
    });

    if (!parsed.call) return reply(parsed.call.error());
    const Command* command = table_.find(parsed.call->command);
    if (command == nullptr) return reply(Error{unknown_command_text(parsed.call->command)});
    // A command that replied before throwing keeps its first answer, as the error replies below
    // are then ignored. One that returns without replying or keeping a copy is answered when the
    // local `reply` goes out of scope.
    try {
        (*command)(parsed.call->arguments, reply);
    } catch (const std::exception& failure) {
        // Commands return their failures; an exception here is a fault, still answered.
        reply(Error{fmt::format("{} failed: {}", parsed.call->command, failure.what())});
    } catch (...) {
        reply(Error{fmt::format("{} failed", parsed.call->command)});
    }
}

}  // namespace vantrel::shell

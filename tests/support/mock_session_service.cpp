/*
 * Runs python3-dbusmock as a child process and later asks it over D-Bus which calls it received.
 * The constructor returns before the mock is up, so wait_for_name() belongs between construction
 * and the first call. method_calls() fetches the record and leaves the reply's read cursor at its
 * first entry, from where received_notices() and calls_of() walk it. That cursor only moves
 * forward, so each container entered must be read through and left before the next value can be
 * read.
 */
#include "support/mock_session_service.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


#include "support/eventually.h"

namespace vantrel::testing {

namespace {

using platform::BusError;
using platform::BusMessage;

// Reads one variant holding a string; another is skipped as "".
std::string read_string_variant(sd_bus_message* message) {
    // The text read points into the message's own memory, so it is returned as a string copy that
    // can outlive the message.
    const char* text = nullptr;
    // Entering fails when the variant holds another type and leaves the cursor in front of it.
    // Without the skip the caller's next read would meet the same variant again.
    if (sd_bus_message_enter_container(message, 'v', "s") <= 0) {
        sd_bus_message_skip(message, "v");
        return {};
    }
    sd_bus_message_read(message, "s", &text);
    sd_bus_message_exit_container(message);
    return text != nullptr ? text : "";
}

// The arguments of one Notify call: an av of s u s s s as a{sv} i.
ReceivedNotice read_notify_arguments(sd_bus_message* message) {
    // The reads follow the argument order of Notify, each argument wrapped in its own variant.
    // Leaving out or swapping one would shift every later field.
    ReceivedNotice notice;
    const char* text = nullptr;
    sd_bus_message_enter_container(message, 'a', "v");
    notice.app_name = read_string_variant(message);
    sd_bus_message_enter_container(message, 'v', "u");
    sd_bus_message_read(message, "u", &notice.replaces_id);
    sd_bus_message_exit_container(message);
    notice.app_icon = read_string_variant(message);
    notice.summary = read_string_variant(message);
    notice.body = read_string_variant(message);
    sd_bus_message_enter_container(message, 'v', "as");
    sd_bus_message_enter_container(message, 'a', "s");
    while (sd_bus_message_read(message, "s", &text) > 0) notice.actions.emplace_back(text);
    sd_bus_message_exit_container(message);
    sd_bus_message_exit_container(message);
    sd_bus_message_enter_container(message, 'v', "a{sv}");
    sd_bus_message_enter_container(message, 'a', "{sv}");
    // Each hint is a key with a variant. The value of an unwanted hint must still be skipped,
    // because sd-bus refuses to leave a container that has unread content.
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        sd_bus_message_read(message, "s", &text);
        const std::string key = text != nullptr ? text : "";
        if (key == "desktop-entry") {
            notice.desktop_entry = read_string_variant(message);
        } else {
            sd_bus_message_skip(message, "v");
        }
        sd_bus_message_exit_container(message);
    }
    sd_bus_message_exit_container(message);
    sd_bus_message_exit_container(message);
    sd_bus_message_enter_container(message, 'v', "i");
    sd_bus_message_read(message, "i", &notice.expire_timeout);
    sd_bus_message_exit_container(message);
    sd_bus_message_exit_container(message);
    return notice;
}

// GetMethodCalls of dbusmock's control interface: a(tav), the reply left
// at the array's first struct.
BusMessage method_calls(sd_bus* bus, const std::string& name, const std::string& path, const std::string& method) {
    // The mock filters by `method` itself, so the reply holds only calls of that name. A failed
    // call gives null, which both callers treat as no calls.
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    if (sd_bus_call_method(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Mock", "GetMethodCalls",
                           &error.value, &raw_reply, "s", method.c_str()) < 0) {
        return nullptr;
    }
    BusMessage reply(raw_reply);
    sd_bus_message_enter_container(reply.get(), 'a', "(tav)");
    return reply;
}

}  // namespace

// The child inherits the environment, so the session bus address must be set before construction.
// If fork fails, mock_pid_ stays negative and the destructor does nothing.
MockSessionService::MockSessionService(std::vector<std::string> arguments) {
    mock_pid_ = ::fork();
    if (mock_pid_ == 0) {
        std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>("-m"), const_cast<char*>("dbusmock")};
        // These pointers refer to the strings in `arguments`, a by-value parameter that lives
        // until execv replaces the process.
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv("/usr/bin/python3", argv.data());
        ::_exit(127);
    }
}

// Waiting after the signal reaps the child and makes sure the mock is gone before the destructor
// returns.
MockSessionService::~MockSessionService() {
    if (mock_pid_ > 0) {
        ::kill(mock_pid_, SIGTERM);
        ::waitpid(mock_pid_, nullptr, 0);
    }
}

bool MockSessionService::wait_for_name(const std::string& name) const {
    // Each try opens a new connection, so one that failed early does not spoil the later ones. A
    // failed query and a name without owner both count as not yet.
    return eventually([&] {
        auto bus = platform::open_user_bus();
        if (!bus) return false;
        auto owned = platform::name_has_owner(bus->get(), name.c_str());
        return owned && *owned;
    });
}

std::vector<ReceivedNotice> received_notices(sd_bus* bus) {
    std::vector<ReceivedNotice> notices;
    auto reply = method_calls(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "Notify");
    if (!reply) return notices;
    while (sd_bus_message_enter_container(reply.get(), 'r', "tav") > 0) {
        std::uint64_t when = 0;
        // The time stamp is not kept, but it has to be read to bring the cursor to the argument
        // array behind it.
        sd_bus_message_read(reply.get(), "t", &when);
        notices.push_back(read_notify_arguments(reply.get()));
        sd_bus_message_exit_container(reply.get());
    }
    return notices;
}

// Counts the entries without decoding their arguments, so it works for a method of any signature.
// The result is also 0 when the mock cannot be asked.
std::size_t calls_of(sd_bus* bus, const std::string& name, const std::string& path, const std::string& method) {
    auto reply = method_calls(bus, name, path, method);
    std::size_t calls = 0;
    if (!reply) return calls;
    while (sd_bus_message_enter_container(reply.get(), 'r', "tav") > 0) {
        sd_bus_message_skip(reply.get(), "tav");
        sd_bus_message_exit_container(reply.get());
        ++calls;
    }
    return calls;
}

}  // namespace vantrel::testing

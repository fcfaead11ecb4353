/*
 * Sends requests to the systemd user manager over D-Bus and reads unit states back. Each operation
 * on units opens a connection with open_user_bus and lends it to the helpers: call_manager for
 * plain arguments, call_with_unit_list for an array of names. Starting, restarting and stopping
 * queue a job in the manager, and stop_user_unit then polls active_state until the unit is down.
 * Lingering belongs to logind, so it is read from logind's state directory and changed over the
 * system bus.
 */
#include "platform/user_units.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <thread>

#include "common/errno_error.h"
#include "platform/system_bus.h"

namespace vantrel::platform {

namespace {

constexpr const char* manager_name = "org.freedesktop.systemd1";
constexpr const char* manager_path = "/org/freedesktop/systemd1";
constexpr const char* manager_interface = "org.freedesktop.systemd1.Manager";

// `types` is the D-Bus signature of `values` and must match them in number and type, because
// sd-bus reads them as C varargs: "ss" takes two C strings, "" takes nothing. A mismatch is not
// caught by the compiler.
Result<BusMessage> call_manager(sd_bus* bus, const char* method, const char* types, auto... values) {
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    const int rc = sd_bus_call_method(bus, manager_name, manager_path, manager_interface, method, &error.value,
                                      &raw_reply, types, values...);
    BusMessage reply(raw_reply);
    if (rc < 0) return bus_failure(error, rc);
    return reply;
}

// EnableUnitFiles and DisableUnitFiles take an array of names, which the
// variadic call cannot build.
Result<BusMessage> call_with_unit_list(sd_bus* bus, const char* method, const std::string& unit, bool enable) {
    sd_bus_message* raw_call = nullptr;
    if (int rc = sd_bus_message_new_method_call(bus, &raw_call, manager_name, manager_path, manager_interface, method);
        rc < 0) {
        return errno_error(-rc);
    }
    const BusMessage call(raw_call);
    // sd-bus finds the end of the array by the null pointer. The cast below only fits its char**
    // parameter; the names are copied into the message.
    const char* names[] = {unit.c_str(), nullptr};
    int rc = sd_bus_message_append_strv(call.get(), const_cast<char**>(names));
    // EnableUnitFiles(as files, b runtime, b force); DisableUnitFiles(as files, b runtime)
    if (rc >= 0) rc = enable ? sd_bus_message_append(call.get(), "bb", 0, 1) : sd_bus_message_append(call.get(), "b", 0);
    if (rc < 0) return errno_error(-rc);
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    // A timeout of 0 means sd-bus's default, not an endless wait.
    rc = sd_bus_call(bus, call.get(), 0, &error.value, &raw_reply);
    BusMessage reply(raw_reply);
    if (rc < 0) return bus_failure(error, rc);
    return reply;
}

Result<std::string> unit_file_state(sd_bus* bus, const std::string& unit) {
    auto reply = call_manager(bus, "GetUnitFileState", "s", unit.c_str());
    if (!reply) return reply.error();
    const char* state = nullptr;
    if (int rc = sd_bus_message_read(reply->get(), "s", &state); rc < 0) return errno_error(-rc);
    // The text lies inside the reply, so it is copied before the reply is freed.
    return std::string(state);
}

// LoadUnit also yields an object for a unit that is not in memory or has no file; such a unit
// reads as "inactive". Success here therefore shows that the manager answers, not that the unit is
// installed, and query_user_unit relies on this.
Result<std::string> active_state(sd_bus* bus, const std::string& unit) {
    auto loaded = call_manager(bus, "LoadUnit", "s", unit.c_str());
    if (!loaded) return loaded.error();
    // Points into `loaded`, which has to outlive the property call below.
    const char* path = nullptr;
    if (int rc = sd_bus_message_read(loaded->get(), "o", &path); rc < 0) return errno_error(-rc);
    BusError error;
    char* state = nullptr;
    const int rc = sd_bus_get_property_string(bus, manager_name, path, "org.freedesktop.systemd1.Unit", "ActiveState",
                                              &error.value, &state);
    if (rc < 0) return bus_failure(error, rc);
    std::string copy(state);
    // sd-bus allocates this string for the caller, unlike those read from a message.
    std::free(state);
    return copy;
}

// "deactivating" is left out, so stop_user_unit has to test for it separately.
bool is_active(std::string_view state) { return state == "active" || state == "activating" || state == "reloading"; }

}  // namespace

Result<UserUnitState> query_user_unit(const std::string& unit) {
    auto bus = open_user_bus();
    if (!bus) return bus.error();
    UserUnitState state;
    auto file_state = unit_file_state(bus->get(), unit);
    if (!file_state) {
        // The manager answers, but knows no such file: not installed.
        if (auto active = active_state(bus->get(), unit); !active) return file_state.error();
        // All flags stay false: a missing unit is an answer, not an error.
        return state;
    }
    state.installed = true;
    // Other states, such as "disabled", "static" or "masked", count as installed but not enabled.
    state.enabled = *file_state == "enabled" || *file_state == "enabled-runtime" || *file_state == "linked";
    auto active = active_state(bus->get(), unit);
    if (!active) return active.error();
    state.active = is_active(*active);
    return state;
}

Status reload_user_units() {
    auto bus = open_user_bus();
    if (!bus) return bus.error();
    if (auto reply = call_manager(bus->get(), "Reload", ""); !reply) return reply.error();
    return {};
}

// Changes the links on disk only. Starting the unit and having the manager reload its files are
// separate calls.
Status enable_user_unit(const std::string& unit) {
    auto bus = open_user_bus();
    if (!bus) return bus.error();
    if (auto reply = call_with_unit_list(bus->get(), "EnableUnitFiles", unit, true); !reply) return reply.error();
    return {};
}

Status disable_user_unit(const std::string& unit) {
    auto bus = open_user_bus();
    if (!bus) return bus.error();
    if (auto reply = call_with_unit_list(bus->get(), "DisableUnitFiles", unit, false); !reply) return reply.error();
    return {};
}

Status restart_user_unit(const std::string& unit) {
    auto bus = open_user_bus();
    if (!bus) return bus.error();
    // "replace" lets this job displace a conflicting one already queued. The reply arrives once
    // the job is queued, so success does not mean that the unit runs.
    if (auto reply = call_manager(bus->get(), "RestartUnit", "ss", unit.c_str(), "replace"); !reply) {
        return reply.error();
    }
    return {};
}

Status start_user_unit(const std::string& unit) {
    auto bus = open_user_bus();
    if (!bus) return bus.error();
    if (auto reply = call_manager(bus->get(), "StartUnit", "ss", unit.c_str(), "replace"); !reply) return reply.error();
    return {};
}

// The state is read before the clock, so even a zero deadline gets one look. With 250 ms the looks
// come at about 0, 100, 200 and 300 ms, and the last one gives up. Giving up does not cancel the
// stop job.
Status stop_user_unit(const std::string& unit, std::chrono::milliseconds deadline) {
    auto bus = open_user_bus();
    if (!bus) return bus.error();
    if (auto reply = call_manager(bus->get(), "StopUnit", "ss", unit.c_str(), "replace"); !reply) return reply.error();
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto state = active_state(bus->get(), unit);
        if (!state) return state.error();
        // "failed" also counts as stopped, since nothing is left to wait for.
        if (!is_active(*state) && *state != "deactivating") return {};
        if (std::chrono::steady_clock::now() >= until) return Error{unit + " did not stop in time"};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool user_lingers() {
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr) return false;
    std::error_code ec;
    // logind keeps a file named after each lingering user here. An error while looking, taken up
    // by ec, reads as not lingering.
    return std::filesystem::exists(std::filesystem::path("/var/lib/systemd/linger") / entry->pw_name, ec);
}

Status set_user_lingering(bool linger) {
    auto bus = open_system_bus();
    if (!bus) return bus.error();
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    // interactive: logind may ask polkit, which may ask the person.
    const int rc = sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "SetUserLinger", &error.value, &raw_reply,
                                      "ubb", static_cast<std::uint32_t>(::geteuid()), linger ? 1 : 0, 1);
    const BusMessage reply(raw_reply);
    if (rc < 0) return bus_failure(error, rc);
    return {};
}

}  // namespace vantrel::platform

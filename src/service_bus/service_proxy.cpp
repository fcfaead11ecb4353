/*
 * Each command is a blocking method call on the session bus: the arguments travel as one JSON
 * string, and the string in the reply is parsed back into JSON. Errors come back as values, with
 * the service's own failures kept apart from bus failures. The calling thread waits for the whole
 * exchange, so slow commands get a longer deadline.
 */
#include "service_bus/service_proxy.h"

#include <thread>

#include "common/errno_error.h"
#include "service_bus/bus_names.h"

namespace vantrel::service_bus {

namespace {

// A start prepares the folder and may rebuild its catalogue; a folder switch
// and an eject wait for commits. The others answer at once.
std::chrono::microseconds reply_deadline(std::string_view command) {
    if (command == "start_service" || command == "set_folder" || command == "eject_backup_disk" ||
        command == "stop_service") {
        return std::chrono::minutes(30);
    }
    return std::chrono::seconds(25);
}

}  // namespace

Result<ServiceProxy> ServiceProxy::connect() {
    auto bus = platform::open_user_bus();
    if (!bus) return bus.error().with_context("会话总线不可用");
    return ServiceProxy(std::move(*bus));
}

Result<bool> ServiceProxy::service_present() { return platform::name_has_owner(bus_.get(), bus_name); }

Status ServiceProxy::wait_for_service(std::chrono::milliseconds deadline) {
    // The clock is checked after the name, so even a zero deadline looks once. With 250 ms the
    // looks come at about 0, 100, 200 and 300 ms, and the last one fails.
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto present = service_present();
        if (!present) return present.error();
        if (*present) return {};
        if (std::chrono::steady_clock::now() >= until) return Error{"后台备份服务没有启动"};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Result<nlohmann::ordered_json> ServiceProxy::call(std::string_view command, const nlohmann::json& arguments) {
    sd_bus_message* raw_call = nullptr;
    const auto method = method_name(command);
    if (int rc = sd_bus_message_new_method_call(bus_.get(), &raw_call, bus_name, object_path, interface_name,
                                                method.c_str());
        rc < 0) {
        return errno_error(-rc);
    }
    const platform::BusMessage message(raw_call);
    // Arguments that are not an object, such as null, are sent as {}. Invalid UTF-8 becomes
    // U+FFFD, since dump would otherwise throw and a bus string must be valid UTF-8.
    const auto text = (arguments.is_object() ? arguments : nlohmann::json::object())
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (int rc = sd_bus_message_append(message.get(), "s", text.c_str()); rc < 0) return errno_error(-rc);

    platform::BusError error;
    sd_bus_message* raw_reply = nullptr;
    // sd-bus counts in microseconds: 25 seconds is passed as 25000000.
    const auto deadline = static_cast<std::uint64_t>(reply_deadline(command).count());
    const int rc = sd_bus_call(bus_.get(), message.get(), deadline, &error.value, &raw_reply);
    const platform::BusMessage reply(raw_reply);
    if (rc < 0) {
        // The service's own failure keeps its text unchanged; only other bus errors get the
        // no-answer context.
        if (sd_bus_error_has_name(&error.value, failure_error)) return Error{error.value.message};
        return platform::bus_failure(error, rc).with_context("后台备份服务没有回应");
    }
    // sd-bus lends this pointer from inside the reply message, so the text must be parsed while
    // `reply` is alive.
    const char* answer = nullptr;
    if (int read = sd_bus_message_read(reply.get(), "s", &answer); read < 0) return errno_error(-read);
    auto json = nlohmann::ordered_json::parse(answer, nullptr, false);
    if (json.is_discarded()) return Error{"后台备份服务的回答无法读取"};
    return json;
}

}  // namespace vantrel::service_bus

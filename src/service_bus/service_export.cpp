/*
 * Offers the service's commands on the user's session bus and announces status changes there.
 * start() opens the connection, registers the method table, takes the name and only then starts
 * the thread, which alone uses the connection until the destructor has joined it. serve() handles
 * what has arrived, compares the status and sleeps in poll. A call goes through on_method() to
 * answer(), which checks the sender and runs the command on that same thread, so calls are
 * answered one after another.
 */
#include "service_bus/service_export.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/errno_error.h"
#include "common/unique_fd.h"
#include "logging/log.h"
#include "platform/folder_lock.h"
#include "platform/system_bus.h"
#include "service/commands.h"
#include "service_bus/bus_names.h"

namespace vantrel::service_bus {

using logging::Target;

namespace {

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct CredsUnref {
    void operator()(sd_bus_creds* creds) const { sd_bus_creds_unref(creds); }
};

// A status change is noticed within this time; the bus is served at once.
constexpr int status_poll_ms = 500;

sd_bus_vtable vtable_entry(std::uint8_t type) {
    sd_bus_vtable entry;
    std::memset(&entry, 0, sizeof entry);  // the unused parts of the union must be zero
    entry.type = type;
    return entry;
}

}  // namespace

// Members are destroyed in reverse order: the slot unregisters the table before the table, its
// names and the connection go. The object must not move, because sd-bus and the thread hold its
// address.
struct ServiceExport::Running {
    service::ServiceState& state;
    platform::BusConnection bus;
    // Stable storage for the method names the vtable points to.
    std::deque<std::string> members;
    std::vector<sd_bus_vtable> vtable;
    std::unique_ptr<sd_bus_slot, SlotUnref> slot;
    UniqueFd stop_signal;
    std::string last_status;  // the export thread's own
    std::thread thread;

    Running(service::ServiceState& served, platform::BusConnection connection)
        : state(served), bus(std::move(connection)) {}

    void build_vtable();
    void serve();
    void emit_status_if_changed();
    int answer(sd_bus_message* call);
};

namespace {

// The sender's effective uid as the bus reports it.
Result<uid_t> sender_euid(sd_bus_message* call) {
    sd_bus_creds* raw = nullptr;
    const int rc = sd_bus_query_sender_creds(call, SD_BUS_CREDS_EUID, &raw);
    const std::unique_ptr<sd_bus_creds, CredsUnref> creds(raw);
    // sd-bus returns a negative errno, errno_error takes a positive one. The credentials already
    // have an owner here, so every return frees them.
    if (rc < 0) return errno_error(-rc);
    uid_t euid = 0;
    if (int got = sd_bus_creds_get_euid(creds.get(), &euid); got < 0) return errno_error(-got);
    return euid;
}

// sd-bus hands back as userdata the pointer that start() registered with the table.
int on_method(sd_bus_message* call, void* userdata, sd_bus_error*) {
    return static_cast<ServiceExport::Running*>(userdata)->answer(call);
}

}  // namespace

void ServiceExport::Running::build_vtable() {
    vtable.push_back(vtable_entry(_SD_BUS_VTABLE_START));
    vtable.back().x.start.element_size = sizeof(sd_bus_vtable);
    // This feature makes sd-bus read the parameter names of the entries below.
    vtable.back().x.start.features = _SD_BUS_VTABLE_PARAM_NAMES;
    vtable.back().x.start.vtable_format_reference = &sd_bus_object_vtable_format;
    for (const auto& command : service::service_commands()) {
        members.push_back(method_name(command.name));
        auto method = vtable_entry(_SD_BUS_VTABLE_METHOD);
        // A deque leaves its strings in place as it grows. In a growing vector a short string,
        // which holds its characters within itself, would move and leave this pointer dangling.
        method.x.method.member = members.back().c_str();
        method.x.method.signature = "s";
        method.x.method.result = "s";
        method.x.method.handler = on_method;
        // The input's name, then the output's, each ended by a NUL; there must be as many as the
        // two signatures have types.
        method.x.method.names = "arguments\0answer\0";
        vtable.push_back(method);
    }
    auto signal = vtable_entry(_SD_BUS_VTABLE_SIGNAL);
    signal.x.signal.member = status_signal;
    signal.x.signal.signature = "s";
    signal.x.signal.names = "status\0";
    vtable.push_back(signal);
    vtable.push_back(vtable_entry(_SD_BUS_VTABLE_END));
}

int ServiceExport::Running::answer(sd_bus_message* call) {
    const char* member = sd_bus_message_get_member(call);
    // The user bus does no access control of its own: another user reaches
    // it where the bus lets other users connect.
    auto euid = sender_euid(call);
    // A sender whose uid cannot be read is refused like another user.
    if (!euid || *euid != ::geteuid()) {
        logging::warn(Target::lib, "拒绝了另一个用户对备份服务的调用 {}: {}", member,
                      euid ? std::to_string(*euid) : euid.error().message);
        return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_ACCESS_DENIED, "只有本用户可以操作备份服务");
    }
    const auto command = command_of_method(member);
    const char* text = nullptr;
    if (!command || sd_bus_message_read(call, "s", &text) < 0) {
        return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS, "unknown method or arguments");
    }
    // With exceptions off, bad text gives a discarded value. "[]" parses but is refused below; a
    // command without arguments needs "{}".
    const auto arguments = nlohmann::json::parse(text, nullptr, false);
    if (arguments.is_discarded() || !arguments.is_object()) {
        return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS, "%s: the arguments are not a JSON object",
                                          std::string(*command).c_str());
    }
    // An exception must not unwind through sd-bus, whose C code called this handler.
    try {
        const auto result = service::dispatch_command(state, *command, arguments);
        // Passed through "%s", as a percent sign in the message would otherwise be read as a
        // format.
        if (!result) return sd_bus_reply_method_errorf(call, failure_error, "%s", result.error().message.c_str());
        // Invalid UTF-8, as a file name can hold, is replaced; by default dump() would throw on
        // it.
        const auto json = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return sd_bus_reply_method_return(call, "s", json.c_str());
    } catch (const std::exception& failure) {
        logging::error(Target::lib, "总线调用 {} 失败: {}", member, failure.what());
        return sd_bus_reply_method_errorf(call, failure_error, "%s failed: %s", std::string(*command).c_str(),
                                          failure.what());
    }
}

void ServiceExport::Running::emit_status_if_changed() {
    const auto status = to_json(service::current_status(state)).dump(-1, ' ', false,
                                                                     nlohmann::json::error_handler_t::replace);
    // Comparing the whole text makes a change in any field count. last_status starts empty, so the
    // first round announces the status.
    if (status == last_status) return;
    last_status = status;
    if (int rc = sd_bus_emit_signal(bus.get(), object_path, interface_name, status_signal, "s", status.c_str());
        rc < 0) {
        logging::warn(Target::lib, "状态变化未能发到会话总线: {}", errno_error(-rc).message);
    }
}

void ServiceExport::Running::serve() {
    for (;;) {
        const int processed = sd_bus_process(bus.get(), nullptr);
        if (processed < 0) {
            logging::error(Target::lib, "会话总线连接中断，备份服务不再接受窗口的命令: {}",
                           errno_error(-processed).message);
            return;
        }
        // More may already be read into the connection's buffer, where poll would not see it, so
        // sleep only once sd_bus_process returns 0.
        if (processed > 0) continue;
        emit_status_if_changed();
        (void)sd_bus_flush(bus.get());

        std::uint64_t bus_timeout = UINT64_MAX;
        (void)sd_bus_get_timeout(bus.get(), &bus_timeout);
        int wait_ms = status_poll_ms;
        if (bus_timeout != UINT64_MAX) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const auto now_us = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
            // The bus's timeout is a point on the monotonic clock in microseconds. Rounding up
            // avoids waking too early: 1200 left gives (1200 + 999) / 1000 = 2 ms. A time already
            // past gives 0, and UINT64_MAX means none is set.
            const auto due_ms = bus_timeout > now_us ? (bus_timeout - now_us + 999) / 1000 : 0;
            wait_ms = static_cast<int>(std::min<std::uint64_t>(due_ms, status_poll_ms));
        }
        // Asked anew each round, since the events wanted change, for instance when output is
        // waiting to be written.
        pollfd watched[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(sd_bus_get_events(bus.get())), 0},
                             {stop_signal.get(), POLLIN, 0}};
        // After an interrupted poll, revents is still the 0 set above, so the loop just goes round
        // again.
        if (::poll(watched, 2, wait_ms) < 0 && errno != EINTR) return;
        if (watched[1].revents != 0) return;
    }
}

Result<std::unique_ptr<ServiceExport>> ServiceExport::start(service::ServiceState& state) {
    auto bus = platform::open_user_bus();
    if (!bus) return bus.error().with_context("会话总线不可用");
    auto running = std::make_unique<Running>(state, std::move(*bus));
    running->build_vtable();

    sd_bus_slot* raw_slot = nullptr;
    if (int rc = sd_bus_add_object_vtable(running->bus.get(), &raw_slot, object_path, interface_name,
                                          running->vtable.data(), running.get());
        rc < 0) {
        return errno_error(-rc).with_context("备份服务的总线接口未能注册");
    }
    running->slot.reset(raw_slot);
    // Without flags the request neither queues for the name nor replaces its owner, so a taken
    // name fails with -EEXIST. That gets its own code, by which the caller can tell a second
    // service from a broken bus.
    if (int rc = sd_bus_request_name(running->bus.get(), bus_name, 0); rc < 0) {
        if (rc == -EEXIST) {
            return Error{"本用户的另一个备份服务已在运行（会话总线上的 app.vantrel.backup.Service）",
                         platform::held_by_another_code};
        }
        return errno_error(-rc).with_context("未能取得会话总线上的名称 app.vantrel.backup.Service");
    }
    running->stop_signal = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!running->stop_signal.valid()) return errno_error(errno);
    // The raw pointer stays good when the unique_ptr is moved below, as the object itself stays
    // where it is.
    running->thread = std::thread([raw = running.get()] {
        try {
            raw->serve();
        } catch (const std::exception& failure) {
            logging::error(Target::lib, "会话总线线程失败: {}", failure.what());
        }
    });
    logging::info(Target::lib, "备份服务已在会话总线上提供 {}", bus_name);
    return std::unique_ptr<ServiceExport>(new ServiceExport(std::move(running)));
}

ServiceExport::ServiceExport(std::unique_ptr<Running> running) : running_(std::move(running)) {}

ServiceExport::~ServiceExport() {
    // Makes the eventfd readable, which wakes poll at once. A command already running is finished
    // first, so the join can take as long as that command.
    const std::uint64_t one = 1;
    (void)!::write(running_->stop_signal.get(), &one, sizeof one);
    if (running_->thread.joinable()) running_->thread.join();
    (void)sd_bus_release_name(running_->bus.get(), bus_name);
}

}  // namespace vantrel::service_bus

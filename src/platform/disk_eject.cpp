#include "platform/disk_eject.h"

#include <cerrno>
#include <string>

#include "common/errno_error.h"
#include "platform/system_bus.h"

namespace vantrel::platform {

namespace {

constexpr const char* udisks_name = "org.freedesktop.UDisks2";
constexpr const char* manager_path = "/org/freedesktop/UDisks2/Manager";
// An unmount waits for the file system's data to reach the disk.
constexpr std::uint64_t call_timeout_us = 120'000'000;

Error unavailable(std::string why) { return Error{"udisks2 unavailable: " + why, udisks_unavailable_code}; }

// Whether the bus said that nobody owns udisks2's name.
bool no_owner(const BusError& error) {
    return sd_bus_error_has_name(&error.value, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
           sd_bus_error_has_name(&error.value, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

// A method call on udisks2 whose only argument is an empty a{sv} of options,
// or the manager's ResolveDevice; `reply` receives the answer.
Status call(sd_bus* bus, const std::string& path, const char* interface, const char* method, BusMessage& reply,
            const std::string& device = {}) {
    sd_bus_message* raw_call = nullptr;
    if (const int rc = sd_bus_message_new_method_call(bus, &raw_call, udisks_name, path.c_str(), interface, method);
        rc < 0) {
        return errno_error(-rc);
    }
    const BusMessage request(raw_call);
    int rc = device.empty() ? sd_bus_message_append(request.get(), "a{sv}", 0)
                            : sd_bus_message_append(request.get(), "a{sv}a{sv}", 1, "path", "s", device.c_str(), 0);
    if (rc < 0) return errno_error(-rc);
    if ((rc = sd_bus_message_set_auto_start(request.get(), 0)) < 0) return errno_error(-rc);
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    rc = sd_bus_call(bus, request.get(), call_timeout_us, &error.value, &raw_reply);
    reply.reset(raw_reply);
    if (rc < 0) {
        // No bus to reach, or nobody on it who answers to udisks2's name.
        if (no_owner(error) || rc == -ENOENT || rc == -ECONNREFUSED) return unavailable("not on the system bus");
        return bus_failure(error, rc);
    }
    return {};
}

// The block object udisks2 keeps for `device`.
Result<std::string> block_object(sd_bus* bus, const std::string& device) {
    BusMessage reply;
    if (auto called = call(bus, manager_path, "org.freedesktop.UDisks2.Manager", "ResolveDevice", reply, device);
        !called) {
        return called.error();
    }
    if (const int rc = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "o"); rc < 0) {
        return errno_error(-rc);
    }
    const char* path = nullptr;
    const int rc = sd_bus_message_read(reply.get(), "o", &path);
    if (rc < 0) return errno_error(-rc);
    if (rc == 0 || path == nullptr) return unavailable("it does not know " + device);
    return std::string(path);
}

// The drive object of a block object; absent ("/") for a loop device.
Result<std::string> drive_of(sd_bus* bus, const std::string& block) {
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    const int rc = sd_bus_get_property(bus, udisks_name, block.c_str(), "org.freedesktop.UDisks2.Block", "Drive",
                                       &error.value, &raw_reply, "o");
    const BusMessage reply(raw_reply);
    if (rc < 0) return bus_failure(error, rc);
    const char* path = nullptr;
    if (const int read_rc = sd_bus_message_read(reply.get(), "o", &path); read_rc < 0) return errno_error(-read_rc);
    return std::string(path != nullptr ? path : "/");
}

bool can_power_off(sd_bus* bus, const std::string& drive) {
    BusError error;
    int can = 0;
    return sd_bus_get_property_trivial(bus, udisks_name, drive.c_str(), "org.freedesktop.UDisks2.Drive", "CanPowerOff",
                                       &error.value, 'b', &can) >= 0 &&
           can != 0;
}

}  // namespace

Result<DriveAfterEject> eject_with_udisks(const std::filesystem::path& device) {
    auto bus = open_system_bus();
    if (!bus) return unavailable("no system bus: " + bus.error().message);
    auto block = block_object(bus->get(), device.string());
    if (!block) return block.error();
    BusMessage reply;
    if (auto unmounted = call(bus->get(), *block, "org.freedesktop.UDisks2.Filesystem", "Unmount", reply);
        !unmounted) {
        return unmounted.error();
    }
    // The file system is off the disk now; what follows only spares the
    // person a step, so its failure leaves the drive on.
    auto drive = drive_of(bus->get(), *block);
    if (drive && *drive != "/" && can_power_off(bus->get(), *drive)) {
        if (call(bus->get(), *drive, "org.freedesktop.UDisks2.Drive", "PowerOff", reply)) {
            return DriveAfterEject::powered_off;
        }
        return DriveAfterEject::left_on;
    }
    if (call(bus->get(), *block, "org.freedesktop.UDisks2.Loop", "Delete", reply)) return DriveAfterEject::loop_deleted;
    return DriveAfterEject::left_on;
}

Result<std::optional<bool>> smart_failing_with_udisks(const std::filesystem::path& device) {
    auto bus = open_system_bus();
    if (!bus) return unavailable("no system bus: " + bus.error().message);
    auto block = block_object(bus->get(), device.string());
    if (!block) return block.error();
    auto drive = drive_of(bus->get(), *block);
    if (!drive) return drive.error();
    if (*drive == "/") return std::optional<bool>();
    BusError error;
    int smart_supported = 0;
    // A drive without the Ata interface, or with SMART off, tells nothing.
    if (sd_bus_get_property_trivial(bus->get(), udisks_name, drive->c_str(), "org.freedesktop.UDisks2.Drive.Ata",
                                    "SmartEnabled", &error.value, 'b', &smart_supported) < 0 ||
        smart_supported == 0) {
        return std::optional<bool>();
    }
    BusError failing_error;
    int failing = 0;
    if (const int rc = sd_bus_get_property_trivial(bus->get(), udisks_name, drive->c_str(),
                                                   "org.freedesktop.UDisks2.Drive.Ata", "SmartFailing",
                                                   &failing_error.value, 'b', &failing);
        rc < 0) {
        return bus_failure(failing_error, rc);
    }
    return std::optional<bool>(failing != 0);
}

}  // namespace vantrel::platform

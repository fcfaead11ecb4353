#include "platform/system_bus.h"

#include <string>

#include "common/errno_error.h"

namespace vantrel::platform {

Error bus_failure(const BusError& error, int rc) {
    if (sd_bus_error_is_set(&error.value)) {
        return Error{std::string(error.value.message != nullptr ? error.value.message : error.value.name), -rc};
    }
    return errno_error(-rc);
}

Result<BusConnection> open_system_bus() {
    sd_bus* raw_bus = nullptr;
    if (int rc = sd_bus_open_system(&raw_bus); rc < 0) return errno_error(-rc);
    return BusConnection(raw_bus);
}

}  // namespace vantrel::platform

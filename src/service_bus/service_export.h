// The backup service offered on this user's session bus: it owns the name
// `bus_name` and serves, at `object_path`, one method per service command
// (a JSON object of arguments in, the command's JSON answer out, a failure
// as `failure_error` with the window's text) and the signal StatusChanged.
// Only callers of this process's own effective uid are served, as the bus
// reports them. The methods run one at a time on the export's own thread,
// which owns the connection; the export ends when destroyed.
#pragma once

#include <memory>

#include "common/result.h"
#include "service/service_state.h"

namespace vantrel::service_bus {

class ServiceExport {
public:
    // Takes the name on the session bus and starts answering. Fails when no
    // session bus is reachable, or when the name is owned already (with
    // `platform::held_by_another_code`: another service of this user runs).
    static Result<std::unique_ptr<ServiceExport>> start(service::ServiceState& state);
    ~ServiceExport();
    ServiceExport(const ServiceExport&) = delete;
    ServiceExport& operator=(const ServiceExport&) = delete;

    struct Running;

private:
    explicit ServiceExport(std::unique_ptr<Running> running);
    std::unique_ptr<Running> running_;
};

}  // namespace vantrel::service_bus

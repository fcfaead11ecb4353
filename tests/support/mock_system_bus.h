// A private D-Bus daemon with one python3-dbusmock template on it as a
// system service, and the system bus address pointed at it, for tests of
// the modules that talk to logind or firewalld. Test threads only.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vantrel::testing {

// Points the system bus at `address` for the life of the object.
class SystemBusAddress {
public:
    explicit SystemBusAddress(const std::string& address);
    ~SystemBusAddress();
    SystemBusAddress(const SystemBusAddress&) = delete;
    SystemBusAddress& operator=(const SystemBusAddress&) = delete;

private:
    std::optional<std::string> previous_;
};

// `template_name` is one of dbusmock's own ("logind") or the path of a
// template file; `parameters` its JSON parameters ("" for none).
class MockSystemService {
public:
    explicit MockSystemService(const std::string& template_name, const std::string& parameters = "");
    ~MockSystemService();
    MockSystemService(const MockSystemService&) = delete;
    MockSystemService& operator=(const MockSystemService&) = delete;

    // Empty when the daemon did not start.
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t daemon_pid_ = -1;
    pid_t mock_pid_ = -1;
};

}  // namespace vantrel::testing

/*
 * Starts a private D-Bus daemon, runs a dbusmock template on it in a child process, and separately
 * redirects this process's system bus address. A test passes the service's address() to a
 * SystemBusAddress, which restores the earlier value when it ends.
 */
#include "support/mock_system_bus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantrel::testing {

SystemBusAddress::SystemBusAddress(const std::string& address) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // unset variable stays distinct from an empty one, so the destructor can unset it again.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
}

SystemBusAddress::~SystemBusAddress() {
    if (previous_) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

MockSystemService::MockSystemService(const std::string& template_name, const std::string& parameters) {
    FILE* daemon = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (daemon == nullptr) return;
    char line[512] = {};
    // The daemon prints its address on the first line and its process id on the second.
    if (std::fgets(line, sizeof line, daemon) != nullptr) address_ = std::string(line, std::strcspn(line, "\n"));
    if (std::fgets(line, sizeof line, daemon) != nullptr) daemon_pid_ = std::atoi(line);
    ::pclose(daemon);

    // The variable is set in the child only, so the test's own environment is unchanged.
    mock_pid_ = ::fork();
    if (mock_pid_ == 0) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        if (parameters.empty()) {
            ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", template_name.c_str(), "--system",
                    nullptr);
        } else {
            ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", template_name.c_str(), "--system",
                    "--parameters", parameters.c_str(), nullptr);
        }
        ::_exit(127);
    }
}

MockSystemService::~MockSystemService() {
    if (mock_pid_ > 0) {
        ::kill(mock_pid_, SIGTERM);
        ::waitpid(mock_pid_, nullptr, 0);
    }
    // The daemon put itself in the background and is no child of this process, so it is signalled
    // but cannot be waited for.
    if (daemon_pid_ > 0) ::kill(daemon_pid_, SIGTERM);
}

}  // namespace vantrel::testing

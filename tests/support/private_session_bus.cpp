/*
 * Runs a dbus-daemon on a socket in a fresh folder and redirects this process's
 * DBUS_SESSION_BUS_ADDRESS to it. The constructor writes the configuration, forks the daemon and
 * waits for its socket, and changes the variable only once that socket exists. The destructor
 * deals with the variable first, then the daemon, then the folder, so the daemon has ended before
 * its files go.
 */
#include "support/private_session_bus.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace vantrel::testing {

namespace {

constexpr const char* bus_config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
    char pattern[] = "/tmp/vantrel-bus-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    ::chmod(pattern, 0755);  // other users reach the socket too
    const auto socket = folder_ / "bus";
    std::string config = bus_config;
    // 8 is the length of "@SOCKET@", so exactly the placeholder is replaced.
    config.replace(config.find("@SOCKET@"), 8, socket.string());
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // daemon is forked.
    std::ofstream(folder_ / "bus.conf") << config;

    daemon_pid_ = ::fork();
    // The child leaves through _exit if exec fails, so it runs none of the exit handlers it shares
    // with the test process.
    if (daemon_pid_ == 0) {
        const auto config_option = "--config-file=" + (folder_ / "bus.conf").string();
        ::execlp("dbus-daemon", "dbus-daemon", config_option.c_str(), "--nofork", "--nopidfile", nullptr);
        ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    // A daemon that never starts costs the full 30 seconds and leaves address_ empty.
    while (!std::filesystem::exists(socket, ec) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!std::filesystem::exists(socket, ec)) return;
    address_ = "unix:path=" + socket.string();
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_address_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
    if (previous_address_) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_address_->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // The check matters because kill with -1 would signal every process this user may signal.
    if (daemon_pid_ > 0) {
        ::kill(daemon_pid_, SIGTERM);
        ::waitpid(daemon_pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

}  // namespace vantrel::testing

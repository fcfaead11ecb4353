/*
 * Checks that an address watch calls back on network changes and can be stopped. The main check
 * runs in a forked child with a network namespace of its own, where `ip` commands make the
 * changes. The child reports through its exit code, which the parent turns into an assertion.
 */
#include "platform/address_watch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::atomic<int>& calls, int at_least) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
        if (calls.load() >= at_least) return true;
    }
    return false;
}

// In a network namespace of its own (a forked child, so the machine's
// network is untouched): an address added and then removed each call back.
int watch_in_private_namespace() {
    // This comes before the watch starts, so that the watch and the `ip` commands work in the same
    // new namespace.
    if (::unshare(CLONE_NEWNET) != 0) return 10;
    std::atomic<int> calls{0};
    auto watch = AddressWatch::start([&] { ++calls; });
    if (!watch) return 11;
    if (std::system("ip link add vw0 type veth peer name vw1 && ip link set vw0 up") != 0) return 12;
    if (!wait_for(calls, 1)) return 13;
    // One step may call back more than once, so each step takes the count so far as its baseline
    // and waits for at least one more.
    const int after_link = calls.load();
    if (std::system("ip addr add 10.42.0.7/24 dev vw0") != 0) return 14;
    if (!wait_for(calls, after_link + 1)) return 15;
    const int after_add = calls.load();
    if (std::system("ip addr del 10.42.0.7/24 dev vw0") != 0) return 16;
    if (!wait_for(calls, after_add + 1)) return 17;
    watch->reset();  // stops and joins while nothing happens
    return 0;
}

TEST(AddressWatch, CallsBackWhenAnAddressComesAndGoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the test program.
    if (child == 0) ::_exit(watch_in_private_namespace());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 unshare, 11 start, 12-17 the steps in order";
}

TEST(AddressWatch, StopsWithoutAnyChange) {
    auto watch = AddressWatch::start([] {});
    ASSERT_TRUE(watch.ok()) << watch.error().message;
    watch->reset();
}

}  // namespace
}  // namespace vantrel::platform

// Notices changes of this machine's IPv4 addresses and links through a
// rtnetlink socket, so the address shown to the phone can follow a move to
// another network. The callback runs on the watch's own thread, once per
// batch of kernel notices; it must not throw. Start and stop from any thread.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vantrel::platform {

class AddressWatch {
public:
    // Fails when the netlink socket cannot be opened or bound.
    static Result<std::unique_ptr<AddressWatch>> start(std::function<void()> on_change);
    // Stops the thread and waits for it (and a callback in progress).
    ~AddressWatch();
    AddressWatch(const AddressWatch&) = delete;
    AddressWatch& operator=(const AddressWatch&) = delete;

private:
    AddressWatch(UniqueFd netlink, UniqueFd stop, std::function<void()> on_change);
    void run();

    UniqueFd netlink_;
    UniqueFd stop_;  // an eventfd: written once to end run()
    std::function<void()> on_change_;
    std::thread thread_;
};

}  // namespace vantrel::platform

/*
 * Turns kernel notices of IPv4 address and link changes into one callback per batch. start() opens
 * and binds the socket before the thread exists, so setup failures return as errors and notices
 * queue from the bind onward. run() then sleeps in poll on the socket and an eventfd, drains the
 * socket, and calls on_change_ if a relevant message was seen. The destructor writes the eventfd
 * and joins, which ends the otherwise unlimited wait.
 */
#include "platform/address_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/errno_error.h"

namespace vantrel::platform {

namespace {

// True when the messages in `buffer` hold an address or link change.
bool holds_change(const char* buffer, std::size_t length) {
    std::size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= length) {
        nlmsghdr header{};
        std::memcpy(&header, buffer + offset, sizeof header);
        // A length under the header's own size could leave the offset standing still, and one past
        // the end would lead outside the buffer; either ends the scan. The subtraction cannot
        // wrap, since the loop condition keeps offset below length.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset) break;
        switch (header.nlmsg_type) {
            case RTM_NEWADDR:
            case RTM_DELADDR:
            case RTM_NEWLINK:
            case RTM_DELLINK: return true;
            default: break;
        }
        // Messages start on 4-byte boundaries: a length of 22 moves the offset by 24.
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return false;
}

}  // namespace

Result<std::unique_ptr<AddressWatch>> AddressWatch::start(std::function<void()> on_change) {
    UniqueFd netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!netlink.valid()) return errno_error(errno);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (::bind(netlink.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return errno_error(errno);
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop.valid()) return errno_error(errno);
    return std::unique_ptr<AddressWatch>(new AddressWatch(std::move(netlink), std::move(stop), std::move(on_change)));
}

AddressWatch::AddressWatch(UniqueFd netlink, UniqueFd stop, std::function<void()> on_change)
    : netlink_(std::move(netlink)), stop_(std::move(stop)), on_change_(std::move(on_change)) {
    // Started last, when the descriptors and the callback that run() uses are in place.
    thread_ = std::thread(&AddressWatch::run, this);
}

AddressWatch::~AddressWatch() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

void AddressWatch::run() {
    std::array<char, 16384> buffer{};
    for (;;) {
        std::array<pollfd, 2> waits{pollfd{netlink_.get(), POLLIN, 0}, pollfd{stop_.get(), POLLIN, 0}};
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the socket, so a stop wins over waiting notices and no new callback
        // begins.
        if (waits[1].revents != 0) return;
        bool changed = false;
        for (;;) {
            const ssize_t received = ::recv(netlink_.get(), buffer.data(), buffer.size(), 0);
            if (received < 0) {
                // ENOBUFS: notices were lost while the queue was full; look again anyway.
                if (errno == ENOBUFS) changed = true;
                if (errno == EINTR || errno == ENOBUFS) continue;
                break;  // EAGAIN: drained
            }
            if (received == 0) break;
            changed |= holds_change(buffer.data(), static_cast<std::size_t>(received));
        }
        if (changed) on_change_();
    }
}

}  // namespace vantrel::platform

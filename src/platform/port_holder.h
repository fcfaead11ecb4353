// Which process listens on a TCP port, as far as this system tells: the
// listening sockets of /proc/net/tcp and tcp6, matched against the sockets
// that the processes this user may look into hold open. Absent when no
// listener is found or its process cannot be seen (another user's, another
// network namespace's). Reads /proc only; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::platform {

struct PortHolder {
    pid_t pid = 0;
    std::string program;  // /proc/<pid>/comm
};

std::optional<PortHolder> find_port_holder(std::uint16_t port);

}  // namespace vantrel::platform

/*
 * Finds a port's listener in two steps: the kernel's TCP tables give the inodes of the sockets
 * listening on it, then the descriptor links of the processes under /proc are searched for one of
 * those inodes. The inode set is the only thing passed between the steps. Processes and sockets
 * may come and go meanwhile, so the answer describes a moment that may have passed.
 */
#include "platform/port_holder.h"

#include <charconv>
#include <filesystem>
#include <fmt/format.h>
#include <set>
#include <sstream>
#include <string_view>

#include "common/file_io.h"

namespace vantrel::platform {

namespace {

constexpr std::string_view listen_state = "0A";

// The inodes of the sockets listening on `port` in one /proc/net table:
// "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode".
void add_listening_inodes(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
    auto text = read_file(table);
    // A table that cannot be read adds nothing, so the other one can still give an answer.
    if (!text) return;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        // The port follows the last colon in hexadecimal: "0100007F:1F90" gives 1F90, which is
        // 8080.
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || state != listen_state) continue;
        unsigned value = 0;
        const auto hex = std::string_view(local).substr(colon + 1);
        const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
        if (ec == std::errc() && end == hex.data() + hex.size() && value == port) inodes.insert(inode);
    }
}

std::optional<pid_t> process_of_socket(const std::set<std::string>& inodes) {
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = process.path().filename();
        pid_t pid = 0;
        const auto [end, parse_ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Skips entries of /proc that are not processes, such as "self" or "net": the whole name
        // must be a number.
        if (parse_ec != std::errc() || end != name.data() + name.size()) continue;
        std::error_code fd_ec;
        // A descriptor folder that may not be opened sets fd_ec and gives an empty loop, so the
        // search moves on to the next process.
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            const std::string target = std::filesystem::read_symlink(fd.path(), link_ec);
            if (link_ec || !target.starts_with("socket:[")) continue;
            // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has
            // 14 characters, and 14 - 9 leaves the 5 of "12345".
            if (inodes.contains(target.substr(8, target.size() - 9))) return pid;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<PortHolder> find_port_holder(std::uint16_t port) {
    std::set<std::string> inodes;
    add_listening_inodes("/proc/net/tcp", port, inodes);
    add_listening_inodes("/proc/net/tcp6", port, inodes);
    inodes.erase("0");
    if (inodes.empty()) return std::nullopt;
    const auto pid = process_of_socket(inodes);
    if (!pid) return std::nullopt;
    // The process may have ended by now; the holder is then returned with its pid and an empty
    // program.
    auto program = read_file(fmt::format("/proc/{}/comm", *pid));
    PortHolder holder{*pid, program ? *program : std::string()};
    while (!holder.program.empty() && holder.program.back() == '\n') holder.program.pop_back();
    return holder;
}

}  // namespace vantrel::platform

// The single-instance guard where there is no session bus: a per-user Unix
// socket (in $XDG_RUNTIME_DIR). The first copy listens on it; a later copy
// connects, hands over its arguments and working directory as one JSON line,
// and exits. claim() fails only when the socket can neither be reached nor
// made. Main thread.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vantrel::shell {

// What a later copy hands over.
struct Handover {
    std::vector<std::string> arguments;
    std::string working_directory;
};

// The listening socket of the first copy; closing it removes the socket file.
class RendezvousListener {
public:
    RendezvousListener(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    ~RendezvousListener();
    RendezvousListener(RendezvousListener&& other) noexcept;
    RendezvousListener& operator=(RendezvousListener&&) = delete;
    RendezvousListener(const RendezvousListener&) = delete;
    RendezvousListener& operator=(const RendezvousListener&) = delete;

    int fd() const { return fd_.get(); }
    // Accepts one waiting copy and reads what it hands over (call when fd() is readable).
    Result<Handover> accept_one() const;

private:
    UniqueFd fd_;
    std::filesystem::path path_;
};

// The socket path: $XDG_RUNTIME_DIR/<identifier>.sock, or the temporary
// folder with the user id when there is no runtime folder.
std::filesystem::path rendezvous_path(std::string_view identifier);

// Either this copy is the first (a listener), or the running copy took the handover.
struct HandedOver {};
using Claim = std::variant<RendezvousListener, HandedOver>;
Result<Claim> claim(const std::filesystem::path& path, const Handover& mine);

}  // namespace vantrel::shell

#include "shell/rendezvous.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/errno_error.h"

namespace vantrel::shell {

namespace {

// Closes a descriptor that has not been handed on.
struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path)) return Error{"the rendezvous path is too long"};
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

Status send_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_error(errno).with_context("cannot hand over to the running copy");
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::filesystem::path rendezvous_path(std::string_view identifier) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') return std::filesystem::path(runtime) / (std::string(identifier) + ".sock");
    return std::filesystem::temp_directory_path() /
           (std::string(identifier) + "-" + std::to_string(::getuid()) + ".sock");
}

RendezvousListener::~RendezvousListener() {
    if (fd_ < 0) return;
    ::close(fd_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

RendezvousListener::RendezvousListener(RendezvousListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Result<Handover> RendezvousListener::accept_one() const {
    FdGuard client{::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)};
    if (client.fd < 0) return errno_error(errno).with_context("cannot accept a later copy");
    std::string text;
    char buffer[4096];
    // A later copy writes one line and closes; a few KiB at most.
    while (text.size() < 1 << 20) {
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return Error{"a later copy handed over no readable message"};
    Handover handover;
    if (auto arguments = json.find("args"); arguments != json.end() && arguments->is_array()) {
        for (const auto& argument : *arguments) {
            if (argument.is_string()) handover.arguments.push_back(argument.get<std::string>());
        }
    }
    if (auto cwd = json.find("cwd"); cwd != json.end() && cwd->is_string()) handover.working_directory = cwd->get<std::string>();
    return handover;
}

Result<Claim> claim(const std::filesystem::path& path, const Handover& mine) {
    auto address = address_of(path);
    if (!address) return address.error();
    const auto* raw = reinterpret_cast<const sockaddr*>(&*address);

    FdGuard client{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (client.fd < 0) return errno_error(errno).with_context("cannot make a socket");
    if (::connect(client.fd, raw, sizeof(sockaddr_un)) == 0) {
        const nlohmann::json message = {{"args", mine.arguments}, {"cwd", mine.working_directory}};
        if (auto sent = send_all(client.fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
            !sent) {
            return sent.error();
        }
        return Claim(HandedOver{});
    }
    // Nobody answers: a socket file left by a copy that died is removed.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);

    FdGuard listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (listener.fd < 0) return errno_error(errno).with_context("cannot make a socket");
    if (::bind(listener.fd, raw, sizeof(sockaddr_un)) != 0) return errno_error(errno).with_context("cannot make the rendezvous socket");
    if (::listen(listener.fd, 8) != 0) return errno_error(errno).with_context("cannot listen on the rendezvous socket");
    return Claim(RendezvousListener(listener.release(), path));
}

}  // namespace vantrel::shell

/*
 * Lets the first copy on a socket path receive what later copies were started with. claim() tries
 * to connect before anything else: if a copy answers, it sends one line and returns HandedOver.
 * Otherwise it clears the path, binds and listens, and returns a listener that owns both the
 * descriptor and the socket file until it is destroyed.
 */
#include "shell/rendezvous.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/errno_error.h"
#include "common/file_io.h"

namespace vantrel::shell {

namespace {

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte stays free for the terminating zero, which the zeroed struct supplies. With Linux's
    // 108-byte sun_path, a path of 107 bytes fits and one of 108 is refused.
    if (path.native().size() >= sizeof(address.sun_path)) return Error{"the rendezvous path is too long"};
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

}  // namespace

std::filesystem::path rendezvous_path(std::string_view identifier) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A variable that is set but empty counts as unset.
    if (runtime != nullptr && *runtime != '\0') return std::filesystem::path(runtime) / (std::string(identifier) + ".sock");
    // Users commonly share the temporary folder, so the user id keeps their sockets apart: "app"
    // for user 1000 gives "app-1000.sock".
    return std::filesystem::temp_directory_path() /
           (std::string(identifier) + "-" + std::to_string(::getuid()) + ".sock");
}

RendezvousListener::~RendezvousListener() {
    // A listener that was moved from holds no descriptor and must leave the file alone, as it now
    // belongs to the new owner. claim() depends on this when it moves its listener into the
    // result.
    if (!fd_.valid()) return;
    (void)fd_.close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

RendezvousListener::RendezvousListener(RendezvousListener&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)) {}

Result<Handover> RendezvousListener::accept_one() const {
    const UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) return errno_error(errno).with_context("cannot accept a later copy");
    // A later copy writes one line and closes; a few KiB at most.
    const auto text = read_all(client.get(), 1 << 20);
    if (!text) return text.error().with_context("a later copy handed over no readable message");
    // With exceptions turned off, text that does not parse comes back as a discarded value.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return Error{"a later copy handed over no readable message"};
    Handover handover;
    if (auto arguments = json.find("args"); arguments != json.end() && arguments->is_array()) {
        for (const auto& argument : *arguments) {
            // Other types are skipped: ["a", 1, "b"] hands over "a" and "b". A missing field
            // leaves its part of the handover empty.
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

    const UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client.valid()) return errno_error(errno).with_context("cannot make a socket");
    if (::connect(client.get(), raw, sizeof(sockaddr_un)) == 0) {
        const nlohmann::json message = {{"args", mine.arguments}, {"cwd", mine.working_directory}};
        // Arguments and paths may hold bytes that are not UTF-8. The replace handler substitutes
        // them, where the default one would throw.
        const std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        // A failed send ends the claim, because the path belongs to the copy that accepted the
        // connection and its file must stay.
        if (auto sent = write_all(client.get(), line, send_without_signal); !sent) {
            return sent.error().with_context("cannot hand over to the running copy");
        }
        return Claim(HandedOver{});
    }
    // Nobody answers: a socket file left by a copy that died is removed.
    std::error_code ignored;
    // bind() refuses a path that exists. The removal's own error can be ignored, since a file
    // still there makes bind() fail below.
    std::filesystem::remove(path, ignored);

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return errno_error(errno).with_context("cannot make a socket");
    if (::bind(listener.get(), raw, sizeof(sockaddr_un)) != 0) return errno_error(errno).with_context("cannot make the rendezvous socket");
    if (::listen(listener.get(), 8) != 0) return errno_error(errno).with_context("cannot listen on the rendezvous socket");
    return Claim(RendezvousListener(std::move(listener), path));
}

}  // namespace vantrel::shell

// The raw limit for an upload: accepts HTTP requests on 127.0.0.1 (a free
// port, printed as "port N"), writes each body as it comes to one file and
// syncs it, then answers 200. No parsing beyond content-length.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Requests are served strictly one at a time on this thread, and each one truncates the same file,
// so afterwards FILE holds the last body only. A wrong argument count ends with 2, a failed setup
// or file write with 1.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays 0 from the value initialisation, which makes bind pick a free port;
    // getsockname then writes the chosen one back into the same struct for the printout.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    // Into a pipe stdout is fully buffered, and the loop below does not end, so without the flush
    // a waiting script would not see the port.
    std::fflush(stdout);
    std::vector<char> buffer(1 << 20);
    while (true) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        std::string head;
        std::size_t body_start = std::string::npos;
        while (body_start == std::string::npos) {
            const ssize_t n = ::read(connection, buffer.data(), 4096);
            if (n <= 0) break;
            head.append(buffer.data(), static_cast<std::size_t>(n));
            // The blank line can be split across two reads, so the whole head gathered so far is
            // searched again, not just the new bytes.
            body_start = head.find("\r\n\r\n");
        }
        if (body_start == std::string::npos) {
            ::close(connection);
            continue;
        }
        // Header names are case-insensitive. Cutting at the blank line first keeps body bytes from
        // being taken for a header.
        std::string lower = head.substr(0, body_start);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower.find("content-length:");
        // 15 is the length of "content-length:"; strtoull skips the space after it and stops at
        // the CR. Without the header the length counts as 0.
        unsigned long long remaining = at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 15, nullptr, 10);
        const int file = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The reads for the head may already hold the start of the body. With the blank line at
        // 200 and 4096 bytes read, 4096 - 204 = 3892 body bytes are here and must be written
        // before the rest.
        const std::string early = head.substr(body_start + 4);
        if (::write(file, early.data(), early.size()) < 0) return 1;
        remaining -= early.size();
        while (remaining > 0) {
            const ssize_t n = ::read(connection, buffer.data(), std::min<unsigned long long>(buffer.size(), remaining));
            if (n <= 0) break;
            if (::write(file, buffer.data(), static_cast<std::size_t>(n)) != n) return 1;
            remaining -= static_cast<unsigned long long>(n);
        }
        ::fdatasync(file);
        ::close(file);
        const char reply[] = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok";
        if (::write(connection, reply, sizeof reply - 1) < 0) {
        }
        ::close(connection);
    }
}

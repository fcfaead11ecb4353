// The HTTP/1.1 server of the API: listens on one address and port and serves
// a router on its own threads until destroyed. Binding and listening are two
// steps, so that a start can learn that the port is taken before it touches
// anything else; bind_socket() and start() fail with the error worded as the
// platform words it. Start and destroy from one thread; port() from any.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"
#include "http_api/router.h"

namespace vantrel::http_api {

// The cores of this computer, at least 1 and at most 4.
unsigned default_network_threads();

struct ServerOptions {
    // Longest wait for a request head; also how long an idle connection stays.
    std::chrono::seconds head_timeout{60};
    // Longest wait for the next byte of a request body.
    std::chrono::seconds body_idle_timeout{120};
    // Longest wait for the client to take one piece of a streamed download;
    // a client that stops reading is let go, and its file closed.
    std::chrono::seconds send_piece_timeout{120};
    // Threads that run the connections: one per core, at most 4. More
    // threads than cores only add switches between them and contention on
    // the one queue of handlers.
    unsigned threads = default_network_threads();
    // Threads of the blocking pool (handlers' catalogue and file work, body
    // consumers' finish, sendfile). Uploads that wait on the commit lock
    // must not hold up the file reads of downloads: it is the larger pool.
    unsigned blocking_threads = 8;
    // Test seam: asked before each accept; an error it returns stands for
    // that accept's failure (descriptors exhausted), so that a test need not
    // exhaust its own process's descriptors.
    std::function<boost::system::error_code()> accept_fault;
};

// A socket bound to an address and port, not yet listening. The socket takes
// SO_REUSEADDR, so binding fails only while another socket listens on the
// port: a bound socket claims nothing until it listens.
struct BoundSocket {
    UniqueFd fd;
    bool ipv6 = false;
};

Result<BoundSocket> bind_socket(const std::string& address, std::uint16_t port);

class Server {
public:
    // Listens on `socket` and serves `router` on its own threads until destroyed.
    static Result<std::unique_ptr<Server>> start(Router router, BoundSocket socket, ServerOptions options = {});

    // Binds address:port ("0.0.0.0", 5100 for the service; tests use
    // "127.0.0.1", 0), then starts as above.
    static Result<std::unique_ptr<Server>> start(Router router, const std::string& address, std::uint16_t port,
                                                 ServerOptions options = {});

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Stops accepting, ends every connection and joins its threads.
    ~Server();

    // The bound port.
    std::uint16_t port() const;

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::http_api

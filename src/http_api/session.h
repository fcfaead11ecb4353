// The server's connections: each accepted socket is served by a BasicSession
// over a TCP stream (basic_session.h holds the connection's states and
// rules). Call from the acceptor's handler; never throws for a failed socket
// option.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http_api/router.h"

namespace vantrel::http_api {

struct ServerOptions;

// A connection's socket, bound to the context of its network thread by type,
// so that its operations dispatch without a type-erased executor.
using ConnectionSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Serves `socket` until the peer or a timeout ends the connection.
void serve_connection(ConnectionSocket socket, std::shared_ptr<const Router> router,
                      const ServerOptions& options, boost::asio::io_context& blocking);

}  // namespace vantrel::http_api

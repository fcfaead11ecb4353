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

// Serves `socket` until the peer or a timeout ends the connection.
void serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                      const ServerOptions& options, boost::asio::io_context& blocking);

}  // namespace vantrel::http_api

// One HTTP connection: reads request heads and bodies, asks the router what
// to do, runs blocking work on the blocking pool and writes the replies.
// Lives as long as an operation of it is pending; all of its steps run on the
// connection's own strand. An exception from a step or from its work on the
// blocking pool is logged and ends this connection only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>

#include "http_api/router.h"

namespace vantrel::http_api {

struct ServerOptions;

// Bytes of a download sent by one job on the blocking pool before the job
// makes way for others; a fast client's download continues in the next job.
inline constexpr std::uint64_t download_send_budget = 16 * 1024 * 1024;

// Serves `socket` until the peer or a timeout ends the connection.
void serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                      const ServerOptions& options, boost::asio::io_context& blocking);

}  // namespace vantrel::http_api

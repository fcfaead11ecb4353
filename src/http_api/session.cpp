/*
 * Wraps an accepted socket in a TCP stream and starts a session on it.
 */
#include "http_api/session.h"

#include <boost/beast/core/tcp_stream.hpp>

#include "http_api/basic_session.h"

namespace vantrel::http_api {

namespace {

using ConnectionStream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

}  // namespace

void serve_connection(ConnectionSocket socket, std::shared_ptr<const Router> router, const ServerOptions& options,
                      boost::asio::io_context& blocking) {
    // Small writes go out without Nagle's delay; a failure to set this is ignored, as the
    // connection works without it.
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // No reference is kept here, so the session lives on only through those it takes itself.
    std::make_shared<BasicSession<ConnectionStream>>(ConnectionStream(std::move(socket)), std::move(router), options,
                                                     blocking)
        ->run();
}

}  // namespace vantrel::http_api

#include "http_api/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "common/errno_error.h"
#include "http_api/accept_failures.h"
#include "http_api/session.h"
#include "logging/log.h"

namespace vantrel::http_api {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

Error network_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return errno_error(ec.value());
    return Error{ec.message(), ec.value()};
}

// Runs `context` on the calling thread until it runs out of work or is
// stopped. Each connection contains its own failures; an exception that still
// leaves a handler is logged here and the thread goes on serving the others.
void run_contained(net::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            logging::error(logging::Target::server, "处理请求失败: {}", e.what());
        } catch (...) {
            logging::error(logging::Target::server, "处理请求失败: {}", "unknown exception");
        }
    }
}

}  // namespace

// Each network thread runs a context of its own, and each connection lives
// on one of them, taken in turn: like one worker process per core, a
// request's handlers never wait for a lock or a wake-up from another
// network thread. A connection needs no strand: its context has one thread.
// The acceptor lives on the first.
//
// Destruction order matters: the threads go first (joined in ~Server), then
// the acceptor, the blocking pool, and last the contexts, whose destructors
// drop the connections still queued in them.
struct Server::Impl {
    Impl(std::shared_ptr<const Router> shared_router, ServerOptions server_options)
        : contexts(make_contexts(server_options.threads)),
          blocking_work(net::make_work_guard(blocking)),
          acceptor(net::make_strand(*contexts.front())),
          retry_timer(acceptor.get_executor()),
          router(std::move(shared_router)),
          options(server_options) {}

    static std::vector<std::unique_ptr<net::io_context>> make_contexts(unsigned count) {
        std::vector<std::unique_ptr<net::io_context>> made;
        for (unsigned i = 0; i < count; ++i) made.push_back(std::make_unique<net::io_context>(1));
        return made;
    }

    Status listen(BoundSocket socket) {
        boost::system::error_code ec;
        const auto protocol = socket.ipv6 ? tcp::v6() : tcp::v4();
        if (acceptor.assign(protocol, socket.fd.get(), ec); ec) return network_error(ec);
        (void)socket.fd.release();  // the acceptor owns it now
        if (acceptor.listen(1024, ec); ec) return network_error(ec);
        port = acceptor.local_endpoint(ec).port();
        if (ec) return network_error(ec);
        return {};
    }

    void run() {
        // Each context runs until it is stopped, connections or none.
        for (auto& context : contexts) context_work.push_back(net::make_work_guard(*context));
        do_accept();
        for (auto& context : contexts) {
            threads.emplace_back([&context = *context] { run_contained(context); });
        }
        for (unsigned i = 0; i < options.blocking_threads; ++i) {
            blocking_threads.emplace_back([this] { run_contained(blocking); });
        }
    }

    void stop() {
        for (auto& context : contexts) context->stop();
        for (auto& thread : threads) thread.join();
        threads.clear();
        // Work already handed to the pool finishes; its replies are dropped.
        blocking_work.reset();
        for (auto& thread : blocking_threads) thread.join();
        blocking_threads.clear();
    }

    // The context of the next connection, in turn.
    net::io_context& next_context() {
        net::io_context& context = *contexts[next_connection % contexts.size()];
        ++next_connection;
        return context;
    }

    void do_accept() {
        if (options.accept_fault) {
            if (const auto fault = options.accept_fault()) return pause_accepting(fault);
        }
        acceptor.async_accept(next_context().get_executor(), [this](boost::system::error_code ec, ConnectionSocket socket) {
            if (ec == net::error::operation_aborted) return;
            if (ec) return pause_accepting(ec);
            if (const auto left_out = accept_failures.on_success(); left_out && *left_out > 0) {
                logging::info(logging::Target::server, "接受连接已恢复（此前另有 {} 次失败未记录）", *left_out);
            } else if (left_out) {
                logging::info(logging::Target::server, "接受连接已恢复");
            }
            try {
                serve_connection(std::move(socket), router, options, blocking);
            } catch (const std::exception& e) {
                // That connection is lost; the listener goes on.
                logging::error(logging::Target::server, "处理请求失败: {}", e.what());
            }
            do_accept();
        });
    }

    // A failed accept (no descriptors or memory left, most often): accepting
    // again at once would fail the same way, so the listener waits, longer
    // each time, and logs a bounded number of lines meanwhile.
    void pause_accepting(const boost::system::error_code& ec) {
        const auto decision = accept_failures.on_failure(AcceptFailures::Clock::now(), network_error(ec).message);
        if (decision.log_text) logging::warn(logging::Target::server, "接受连接失败: {}", *decision.log_text);
        retry_timer.expires_after(decision.pause);
        retry_timer.async_wait([this](boost::system::error_code wait_ec) {
            if (!wait_ec) do_accept();
        });
    }

    // The network threads' contexts, one each (hint 1: one thread runs it).
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> context_work;
    // The blocking pool: its own context on its own threads, kept running
    // while the server lives.
    net::io_context blocking;
    net::executor_work_guard<net::io_context::executor_type> blocking_work;
    tcp::acceptor acceptor;
    net::steady_timer retry_timer;
    AcceptFailures accept_failures;  // used only by the accept handler, on the acceptor's strand
    std::size_t next_connection = 0;  // used only by do_accept, on the acceptor's strand
    std::shared_ptr<const Router> router;
    ServerOptions options;
    std::uint16_t port = 0;
    std::vector<std::thread> threads;
    std::vector<std::thread> blocking_threads;
};

Result<BoundSocket> bind_socket(const std::string& address_text, std::uint16_t port) {
    boost::system::error_code ec;
    const auto address = net::ip::make_address(address_text, ec);
    if (ec) return network_error(ec);
    const tcp::endpoint endpoint(address, port);
    BoundSocket bound{UniqueFd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0)),
                      address.is_v6()};
    if (!bound.fd.valid()) return errno_error(errno);
    const int on = 1;
    if (::setsockopt(bound.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno_error(errno);
    if (::bind(bound.fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
        return errno_error(errno);
    }
    return bound;
}

Result<std::unique_ptr<Server>> Server::start(Router router, BoundSocket socket, ServerOptions options) {
    if (options.threads == 0) options.threads = 1;
    if (options.blocking_threads == 0) options.blocking_threads = 1;
    auto impl = std::make_unique<Impl>(std::make_shared<const Router>(std::move(router)), options);
    if (auto listening = impl->listen(std::move(socket)); !listening) return listening.error();
    impl->run();
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<std::unique_ptr<Server>> Server::start(Router router, const std::string& address, std::uint16_t port,
                                              ServerOptions options) {
    auto bound = bind_socket(address, port);
    if (!bound) return bound.error();
    return start(std::move(router), std::move(*bound), std::move(options));
}

unsigned default_network_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { impl_->stop(); }

std::uint16_t Server::port() const { return impl_->port; }

}  // namespace vantrel::http_api

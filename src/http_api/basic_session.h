// One HTTP connection over any Beast stream: reads request heads and bodies,
// asks the router what to do, runs blocking work on the blocking pool and
// writes the replies. The server runs it over a TCP stream (session.h);
// tests run it over an in-memory stream that fails its n-th operation. Lives
// as long as an operation of it is pending; all of its steps run on the
// stream's executor (for the server, the one thread of the connection's
// context). An exception from a step or from its work on the blocking pool is
// logged and ends this connection only.
//
// A connection serves one request at a time and goes through these states:
//
//   reading head ─► reading body ─► working ─► writing reply ─► reading head
//        │               │                          │            (kept alive)
//        └─ refused ─────┴──────────────────────────┴─► closing
//
// - reading head: a head read is pending; `request_` was reset just before
//   it, and nothing of the previous request is left.
// - reading body: a "100 Continue" write or a read of the next body piece is
//   pending. Each piece goes to the route's body consumer, or is dropped when
//   the route does not read bodies (the reply then waits in `request_->pending`).
// - working: a job or the consumer's finish() runs on the blocking pool; no
//   operation of the stream is pending meanwhile.
// - writing reply: `reply_` holds the one reply of the request while it is
//   written. A fixed reply goes out through Beast piece by piece; a file
//   reply's head through Beast and its body by sendfile(2) jobs on the
//   blocking pool, with a bounded wait for the socket between them.
// - closing: the sending side is shut; when input was left unread, the rest
//   is read and dropped for a short while (linger). The stream closes when
//   the last handler lets go of the session.
//
// Refusals (a head that cannot be read, a route's refusal, a consumer factory
// that answers at once) write their reply and close, without reading the body.
//
// Who touches what: the session's state belongs to its executor. A job on
// the blocking pool reads the request's consumer (finish) or the reply's file
// transfer (send_some, with the socket's descriptor) only while the executor
// has no operation of this stream pending (`on_pool_`), so that nothing can
// close the descriptor or touch that state under it; its result comes back by
// a post to the executor.
//
// Invariants: a consumer sees on_end() once, with an error unless its whole
// body arrived, and finish() only after it; a reply counts as sent only when
// its last byte was taken by the stream, and only a sent reply lets the
// connection serve another request; the reply's transfer ticket (the
// download listed in progress) goes with the reply, however it ends.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/assert.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "http_api/file_request.h"
#include "http_api/replies.h"
#include "http_api/reply_head.h"
#include "http_api/router.h"
#include "http_api/server.h"
#include "logging/log.h"
#include "platform/sigpipe_held.h"

namespace vantrel::http_api {

// Bytes of a download sent by one job on the blocking pool before the job
// makes way for others; a fast client's download continues in the next job.
inline constexpr std::uint64_t download_send_budget = 16 * 1024 * 1024;

namespace session_detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

// Bytes read from the socket into a consumer at a time.
inline constexpr std::size_t body_piece_size = 64 * 1024;
// The bytes of one request's head and trailers together; more is refused.
// The parser looks for the end of a trailer part across all the input it is
// given, so the limit is held by the read buffer: it never holds more unparsed
// input than what is left of this allowance, which also keeps a trailer field
// below the size at which the field container would throw.
inline constexpr std::size_t head_size_limit = 64 * 1024;

// The longest time that input is drained before a connection with unread
// input closes.
inline constexpr std::chrono::seconds linger_time{2};

// The bytes of a shared reply body sent between two releases of its pages.
inline constexpr std::size_t release_interval = 8 * 1024 * 1024;

inline constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

using RequestParser = http::request_parser<http::buffer_body>;

// The end of a connection rather than a failure worth a reply.
inline bool is_ending(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
           ec == net::error::connection_reset || ec == beast::error::timeout || ec == http::error::partial_message;
}

inline std::string describe_body_error(const beast::error_code& ec) {
    if (ec == beast::error::timeout) return "request body timed out";
    if (ec == http::error::buffer_overflow) return "request head and trailers too large";
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == net::error::eof ||
        ec == net::error::connection_reset) {
        return "connection closed before the request body was complete";
    }
    return ec.message();
}

// What the router judges of a request head; views into `request`.
inline RequestHead head_of(const RequestParser::value_type& request) {
    RequestHead head;
    head.method = request.method_string();
    head.target = request.target();
    head.version = request.version();
    const auto first_of = [&](http::field name, std::size_t& count, std::string_view& value) {
        const auto [begin, end] = request.equal_range(name);
        count = static_cast<std::size_t>(std::distance(begin, end));
        if (begin != end) value = begin->value();
    };
    first_of(http::field::host, head.host_count, head.host);
    first_of(http::field::origin, head.origin_count, head.origin);
    first_of(http::field::transfer_encoding, head.transfer_encoding_count, head.transfer_encoding);
    return head;
}

// The values of every Accept-Encoding field of the request, joined with ",".
inline std::string accept_encoding_of(const RequestParser::value_type& request) {
    std::string values;
    const auto [begin, end] = request.equal_range(http::field::accept_encoding);
    for (auto field = begin; field != end; ++field) {
        if (!values.empty()) values += ',';
        values.append(field->value().data(), field->value().size());
    }
    return values;
}

// A download's body in progress: the open file and the part of it still to
// send. send_some() runs on the blocking pool, since sendfile(2) waits for
// the disk when the pages are not cached; the executor waits for the socket.
struct FileTransfer {
    FileTransfer(FileReader reader, TransferTicket ticket, std::uint64_t first, std::uint64_t length)
        : file(std::move(reader)), progress(std::move(ticket)), offset(first), end(first + length) {}

    enum class State { done, would_block, more, failed };
    struct Outcome {
        std::uint64_t sent = 0;
        State state = State::failed;
    };

    // Sends from the file into the non-blocking `socket` until it is full,
    // the body is sent, or the budget of one job is spent. sendfile(2) has
    // no MSG_NOSIGNAL: a client that hung up would raise SIGPIPE, which ends
    // the whole process, so it is held back and the write fails with EPIPE.
    Outcome send_some(int socket) {
        const platform::SigpipeHeld quiet_hang_up;
        Outcome outcome;
        while (offset < end && outcome.sent < download_send_budget) {
            auto position = static_cast<off_t>(offset);
            const auto want = static_cast<std::size_t>(std::min(end - offset, download_send_budget - outcome.sent));
            const ssize_t sent = ::sendfile(socket, file.fd(), &position, want);
            if (sent > 0) {
                offset += static_cast<std::uint64_t>(sent);
                outcome.sent += static_cast<std::uint64_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                outcome.state = State::would_block;
                return outcome;
            }
            // An error, or a file that shrank below the announced length.
            outcome.state = State::failed;
            return outcome;
        }
        outcome.state = offset == end ? State::done : State::more;
        return outcome;
    }

    FileReader file;
    TransferTicket progress;
    std::uint64_t offset;
    const std::uint64_t end;
};

inline http::status status_of(FileAnswer answer) {
    switch (answer) {
        case FileAnswer::whole:
            return http::status::ok;
        case FileAnswer::partial:
            return http::status::partial_content;
        case FileAnswer::not_modified:
            return http::status::not_modified;
        case FileAnswer::unsatisfiable:
            return http::status::range_not_satisfiable;
    }
    return http::status::ok;
}

// What one request leaves for its reply and for the end of the connection;
// made anew before the next head is read (the parser cannot be assigned).
struct RequestState {
    std::optional<RequestParser> parser;
    std::size_t head_bytes = 0;  // the size of its head, counted against head_size_limit
    bool head_only = false;      // HEAD: the reply's head without its body
    bool keep_alive = false;
    unsigned version = 11;
    bool close_after_reply = false;
    bool unread_input = false;                 // the connection ends before the request was read to its end
    std::optional<Router::Dispatch> pending;   // what to answer once a dropped body is read
    std::unique_ptr<BodyConsumer> consumer;    // the route's reader of the body
    std::unique_ptr<char[]> piece;             // the body piece being read (or drained)
    std::uint64_t body_bytes = 0;
};

// A fixed reply being written: its head and its body go out gathered, as
// much of them in each write as the client's socket takes.
struct FixedWrite {
    FixedWrite(FixedReply fixed, std::string_view head_bytes, bool head_only)
        : reply(std::move(fixed)), head(head_bytes), body(head_only ? std::string_view() : reply.body_bytes()) {}
    FixedWrite(const FixedWrite&) = delete;
    FixedWrite& operator=(const FixedWrite&) = delete;

    bool is_done() const { return written == head.size() + body.size(); }

    // What is left to write.
    std::array<net::const_buffer, 2> rest() const {
        if (written < head.size()) {
            return {net::buffer(head.data() + written, head.size() - written), net::buffer(body.data(), body.size())};
        }
        const std::size_t into_body = written - head.size();
        return {net::const_buffer(), net::buffer(body.data() + into_body, body.size() - into_body)};
    }

    FixedReply reply;       // owns the body and the prepared heads that the views below point to
    std::string_view head;  // the prepared head, or the session's head buffer
    std::string_view body;  // empty for HEAD
    std::size_t written = 0;
    std::size_t sent_since_release = 0;  // bytes sent since the shared body's pages were given back
};

// A stored file's reply being written: its head (in the session's head
// buffer), then its body, when it has one to send, by the transfer.
struct FileWrite {
    std::unique_ptr<FileTransfer> transfer;
};

// What the connection needs of its stream beyond reading and writing. The
// TCP stream has a socket (timeouts, shutdown, the descriptor for sendfile);
// an in-memory stream has none of these.
template <class Stream>
concept HasSocket = requires(Stream& stream) { stream.socket().native_handle(); };

template <class Stream>
void limit_wait(Stream& stream, std::chrono::steady_clock::duration limit) {
    if constexpr (HasSocket<Stream>) stream.expires_after(limit);
}

template <class Stream>
void wait_without_limit(Stream& stream) {
    if constexpr (HasSocket<Stream>) stream.expires_never();
}

// Ends both directions at once; pending operations end with an error.
template <class Stream>
void close_now(Stream& stream) {
    beast::error_code ignored;
    if constexpr (HasSocket<Stream>) {
        stream.socket().shutdown(net::socket_base::shutdown_both, ignored);
        stream.socket().close(ignored);
    } else {
        stream.close();
    }
}

// Tells the peer that nothing more follows; false when the connection is
// already gone.
template <class Stream>
bool end_sending(Stream& stream) {
    if constexpr (HasSocket<Stream>) {
        beast::error_code ec;
        stream.socket().shutdown(net::socket_base::shutdown_send, ec);
        return !ec;
    } else {
        return true;  // the in-memory peer sees the end when the stream goes
    }
}

// Holds back partial segments while set, so a reply's head leaves in the
// same packet as the start of its body.
// The peer's IP address as text, an IPv4 address mapped into IPv6 as IPv4;
// "" without a socket or when the system cannot tell.
template <class Stream>
std::string peer_address_of(Stream& stream) {
    if constexpr (HasSocket<Stream>) {
        boost::system::error_code failed;
        const auto endpoint = stream.socket().remote_endpoint(failed);
        if (failed) return {};
        auto address = endpoint.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
        }
        return address.to_string();
    } else {
        return {};
    }
}

template <class Stream>
void set_cork(Stream& stream, bool on) {
    const int value = on ? 1 : 0;
    (void)::setsockopt(stream.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

template <class Stream>
class BasicSession : public std::enable_shared_from_this<BasicSession<Stream>> {
    using Self = BasicSession<Stream>;

public:
    BasicSession(Stream&& stream, std::shared_ptr<const Router> router, const ServerOptions& options,
                 net::io_context& blocking)
        : stream_(std::move(stream)),
          router_(std::move(router)),
          options_(options),
          blocking_(blocking),
          send_timer_(stream_.get_executor()) {}

    void run() {
        net::dispatch(stream_.get_executor(),
                              [self = this->shared_from_this()] { self->contain([&] { self->do_read_head(); }); });
    }

private:
    // ---- containment ----

    // Runs a step of this connection; an exception from it is logged and ends
    // this connection only, never the thread that runs it.
    template <class Work>
    void contain(Work&& work) noexcept {
        try {
            work();
        } catch (const std::exception& e) {
            log_failure(e.what());
            abort_connection();
        } catch (...) {
            log_failure("unknown exception");
            abort_connection();
        }
    }

    static void log_failure(const char* what) noexcept {
        try {
            logging::error(logging::Target::server, "处理请求失败: {}", what);
        } catch (...) {
            // Nothing is left to tell it to.
        }
    }

    // Closing the stream makes every pending operation of the connection end
    // with an error; the session goes when their handlers let go of it.
    void abort_connection() noexcept { close_now(stream_); }

    // A completion handler of a stream operation that runs the member `on`
    // under contain().
    template <class... Args>
    auto step(void (Self::*on)(Args...)) {
        return [self = this->shared_from_this(), on](Args... args) {
            BOOST_ASSERT(!self->on_pool_);
            self->contain([&] { ((*self).*on)(std::move(args)...); });
        };
    }

    // Work for the blocking pool, contained like the connection's own steps.
    // Its result comes back through post_to_executor(), which ends the
    // working state; a job that throws ends the connection instead.
    template <class Work>
    void post_blocking(Work work) {
        BOOST_ASSERT(!on_pool_);
        on_pool_ = true;
        net::post(blocking_, [self = this->shared_from_this(), work = std::move(work)]() mutable {
            try {
                work(self);
            } catch (const std::exception& e) {
                log_failure(e.what());
                post_to_executor(self, [self] { self->abort_connection(); });
            } catch (...) {
                log_failure("unknown exception");
                post_to_executor(self, [self] { self->abort_connection(); });
            }
        });
    }

    // Work back on the connection's executor, contained.
    template <class Work>
    static void post_to_executor(const std::shared_ptr<Self>& self, Work work) {
        net::post(self->stream_.get_executor(), [self, work = std::move(work)]() mutable {
            self->on_pool_ = false;
            self->contain([&] { work(); });
        });
    }

    // ---- request head ----

    void do_read_head() {
        // The one place where a request's state is reset.
        request_.emplace();
        auto& parser = request_->parser.emplace();
        parser.header_limit(static_cast<std::uint32_t>(head_size_limit));
        buffer_.max_size(head_size_limit);
        // The body cap is counted here, so that the body fails when it is
        // passed instead of the head being refused for its content-length.
        parser.body_limit(boost::none);

        limit_wait(stream_, options_.head_timeout);
        http::async_read_header(stream_, buffer_, parser, step(&Self::on_read_head));
    }

    void on_read_head(beast::error_code ec, std::size_t head_bytes) {
        if (ec) {
            if (is_ending(ec)) return do_close();
            // A malformed or oversized head.
            return refuse_request();
        }
        request_->head_bytes = std::min(head_bytes, head_size_limit);
        auto& request = request_->parser->get();
        request_->head_only = request.method() == http::verb::head;
        request_->keep_alive = request.keep_alive();
        request_->version = request.version();

        const std::string accept_encoding = accept_encoding_of(request);
        RequestHead head = head_of(request);
        head.accept_encoding = accept_encoding;
        auto dispatch = router_->route(head);
        if (auto* refusal = std::get_if<Refusal>(&dispatch)) return refuse(std::move(refusal->reply));
        if (auto* body_route = std::get_if<Router::BodyRoute>(&dispatch)) {
            const auto length = request_->parser->content_length();
            const std::string peer = peer_address_of(stream_);
            return begin_body_route(*body_route, {request[http::field::content_type],
                                                  length ? std::optional<std::uint64_t>(*length) : std::nullopt,
                                                  peer, request[http::field::user_agent]});
        }
        request_->pending = std::move(dispatch);
        // A body that the route does not read is read and dropped first, so
        // the next request on the connection starts at its head.
        start_body();
    }

    void begin_body_route(const Router::BodyRoute& route, const BodyRequest& body_request) {
        std::variant<std::unique_ptr<BodyConsumer>, FixedReply> made;
        try {
            made = (*route.factory)(body_request);
        } catch (const std::exception& e) {
            logging::error(logging::Target::server, "处理请求失败: {}", e.what());
            made = server_error();
        }
        if (auto* reply = std::get_if<FixedReply>(&made)) {
            // The body is not read: the connection cannot carry another request.
            request_->close_after_reply = true;
            request_->unread_input = !request_->parser->is_done();
            return send_fixed(std::move(*reply));
        }
        request_->consumer = std::move(std::get<std::unique_ptr<BodyConsumer>>(made));
        start_body();
    }

    // A refused request's body is never read: the connection ends after the
    // reply, and what follows the head is drained unparsed, so that a body
    // framed in a way this server does not read never becomes a request.
    void refuse(FixedReply reply) {
        request_->pending.reset();
        request_->close_after_reply = true;
        request_->unread_input = true;
        send_fixed(std::move(reply));
    }

    // 400 to a request that cannot be read, then the connection ends. A head
    // that could not be read leaves HTTP/1.1 and a reply with a body.
    void refuse_request() {
        request_->piece.reset();
        refuse(FixedReply{400, "", "", {}});
    }

    // ---- request body ----

    void start_body() {
        auto& parser = *request_->parser;
        if (parser.is_done()) return end_body(std::nullopt);
        request_->piece = std::make_unique_for_overwrite<char[]>(body_piece_size);
        // Each read asks for as much as the buffer has room for; without room
        // for a whole piece the body would arrive in header-sized bits.
        buffer_.reserve(body_piece_size);
        // From here on the buffer holds chunk lines and trailers unparsed:
        // they get what the head left of the allowance (reserve() may have
        // raised the cap, so it is set after it).
        buffer_.max_size(head_size_limit - request_->head_bytes);
        if (request_->version >= 11 && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            limit_wait(stream_, options_.body_idle_timeout);
            const auto line = continue_line;
            return net::async_write(stream_, net::buffer(line.data(), line.size()),
                                            step(&Self::on_continue_sent));
        }
        do_read_body();
    }

    void on_continue_sent(beast::error_code ec, std::size_t) {
        if (ec) return end_body(describe_body_error(ec));
        do_read_body();
    }

    void do_read_body() {
        auto& body = request_->parser->get().body();
        body.data = request_->piece.get();
        body.size = body_piece_size;
        // The wait for each next piece is bounded, never the whole body.
        limit_wait(stream_, options_.body_idle_timeout);
        http::async_read_some(stream_, buffer_, *request_->parser, step(&Self::on_read_body));
    }

    void on_read_body(beast::error_code ec, std::size_t) {
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t got = body_piece_size - request_->parser->get().body().size;
        if (got > 0) {
            request_->body_bytes += got;
            if (request_->body_bytes > router_->body_limit()) {
                request_->unread_input = !request_->parser->is_done();
                return end_body("length limit exceeded");
            }
            if (request_->consumer) request_->consumer->on_data(std::string_view(request_->piece.get(), got));
        }
        // Input that breaks the message (oversized trailers, a bad chunk) is
        // answered when no consumer owns the reply.
        if (ec && !is_ending(ec) && !request_->consumer) return refuse_request();
        if (ec) return end_body(describe_body_error(ec));
        if (request_->parser->is_done()) return end_body(std::nullopt);
        do_read_body();
    }

    void end_body(std::optional<std::string> error) {
        request_->piece.reset();
        if (error) request_->close_after_reply = true;
        if (request_->consumer) {
            request_->consumer->on_end(std::move(error));
            return finish_consumer();
        }
        // A dropped body that broke off leaves nothing to answer on.
        if (error) return do_close();
        act_on_pending();
    }

    // ---- handlers ----

    void act_on_pending() {
        auto dispatch = std::move(*request_->pending);
        request_->pending.reset();
        if (auto* reply = std::get_if<FixedReply>(&dispatch)) return send_fixed(std::move(*reply));
        run_job(std::move(std::get<Router::Job>(dispatch)));
    }

    void run_job(Router::Job job) {
        post_blocking([job = std::move(job)](const std::shared_ptr<Self>& self) {
            Reply reply = guarded([&] { return job(); });
            post_to_executor(self, [self, reply = std::move(reply)]() mutable { self->send(std::move(reply)); });
        });
    }

    void finish_consumer() {
        post_blocking([](const std::shared_ptr<Self>& self) {
            Reply reply = guarded([&] { return Reply(self->request_->consumer->finish()); });
            post_to_executor(self, [self, reply = std::move(reply)]() mutable {
                self->request_->consumer.reset();
                self->send(std::move(reply));
            });
        });
    }

    // Runs handler code; an exception becomes the server's failure reply.
    template <class Work>
    static Reply guarded(Work&& work) {
        try {
            return work();
        } catch (const std::exception& e) {
            logging::error(logging::Target::server, "处理请求失败: {}", e.what());
            return server_error();
        }
    }

    // ---- replies ----

    void send(Reply reply) {
        if (auto* fixed = std::get_if<FixedReply>(&reply)) return send_fixed(std::move(*fixed));
        send_file(std::move(std::get<FileReply>(reply)));
    }

    bool reply_keeps_alive() const { return request_->keep_alive && !request_->close_after_reply; }

    // The reply is held by the session while it is written; a shared body is
    // written from where it lies, never copied per reader. A reply made once
    // brings its head; any other's is built into the head buffer. The client
    // must take some of it within the send limit each time, or it is let go.
    // HEAD: the head of the GET reply, content-length included, no body.
    void send_fixed(FixedReply reply) {
        const bool keep_alive = reply_keeps_alive();
        const std::string* head =
            reply.prepared_heads ? reply.prepared_heads->find(request_->version, keep_alive) : nullptr;
        if (!head) {
            write_fixed_head(head_buffer_, reply, request_->version, keep_alive);
            head = &head_buffer_;
        }
        reply_.template emplace<FixedWrite>(std::move(reply), *head, request_->head_only);
        write_fixed_piece();
    }

    // A reply that the socket takes at once (most of them: a small reply
    // into an empty send buffer) is written without a wait, so no send
    // limit is armed for it; what the socket leaves is written by waiting
    // for it, under the limit.
    void write_fixed_piece() {
        if constexpr (HasSocket<Stream>) {
            beast::error_code ec;
            auto& socket = stream_.socket();
            if (!socket.non_blocking()) socket.non_blocking(true, ec);
            const std::size_t written = ec ? 0 : socket.write_some(std::get<FixedWrite>(reply_).rest(), ec);
            if (ec != net::error::would_block) return on_fixed_written(ec, written);
        }
        write_fixed_when_ready();
    }

    void write_fixed_when_ready() {
        limit_wait(stream_, options_.send_piece_timeout);
        stream_.async_write_some(std::get<FixedWrite>(reply_).rest(), step(&Self::on_fixed_written));
    }

    // Each write takes what the client's socket accepts; each bit of
    // progress renews the send limit.
    void on_fixed_written(beast::error_code ec, std::size_t written) {
        if (ec) return end_reply(false);
        auto& write = std::get<FixedWrite>(reply_);
        write.written += written;
        // A large shared body (the listing's mapped file) gives back the
        // pages sent so far now and then, so that sending it does not hold
        // the whole of it in the process's memory.
        write.sent_since_release += written;
        if (write.sent_since_release >= release_interval && write.reply.shared_body) {
            write.reply.shared_body->release_resident();
            write.sent_since_release = 0;
        }
        if (write.is_done()) return end_reply(true);
        write_fixed_when_ready();
    }

    // A stored file: the request's Range and conditional headers decide
    // what is sent; the head goes out through Beast, the body by sendfile.
    void send_file(FileReply reply) {
        if constexpr (!HasSocket<Stream>) {
            // sendfile(2) needs a socket; file replies are served over TCP only.
            (void)reply;
            abort_connection();
        } else {
            const auto& request = request_->parser->get();
            const FileIdentity& file = reply.file.identity();
            const FilePlan plan =
                plan_file_reply(file, {request[http::field::range], request[http::field::if_range],
                                       request[http::field::if_none_match], request[http::field::if_modified_since]});
            const bool carries_body = plan.answer == FileAnswer::whole || plan.answer == FileAnswer::partial;
            write_file_head(reply, plan, carries_body);
            auto& write = reply_.template emplace<FileWrite>();
            if (carries_body) {
                auto ticket = reply.begin_transfer ? reply.begin_transfer(plan.length) : TransferTicket();
                if (!request_->head_only && plan.length > 0) {
                    write.transfer = std::make_unique<FileTransfer>(
                        std::move(reply.file), std::move(ticket), plan.first, plan.length);
                    set_cork(stream_, true);
                }
            }
            limit_wait(stream_, options_.send_piece_timeout);
            net::async_write(stream_, net::buffer(head_buffer_), step(&Self::on_file_head_sent));
        }
    }

    void write_file_head(const FileReply& reply, const FilePlan& plan, bool carries_body) {
        const FileIdentity& file = reply.file.identity();
        HeadWriter head(head_buffer_, static_cast<unsigned>(status_of(plan.answer)), request_->version);
        if (carries_body) {
            for (const auto& [name, value] : reply.headers) head.field(name, value);
        }
        for (const auto& [name, value] : Router::cors_headers()) head.field(name, value);
        head.field("Accept-Ranges", "bytes");
        if (plan.answer == FileAnswer::unsatisfiable) {
            head.field("Content-Range", fmt::format("bytes */{}", file.size));
        } else {
            head.field("ETag", strong_etag(file));
            head.field("Last-Modified", http_date(file.modified_seconds));
        }
        if (plan.answer == FileAnswer::partial) {
            head.field("Content-Range",
                       fmt::format("bytes {}-{}/{}", plan.first, plan.first + plan.length - 1, file.size));
        }
        // A 304 has no body and announces none.
        head.finish(plan.length, reply_keeps_alive());
    }

    void on_file_head_sent(beast::error_code ec, std::size_t) {
        if (ec) return end_reply(false);
        if (!file_transfer()) return end_reply(true);
        wait_without_limit(stream_);
        beast::error_code failed;
        stream_.socket().native_non_blocking(true, failed);
        if (failed) return end_reply(false);
        send_file_piece();
    }

    FileTransfer* file_transfer() {
        auto* write = std::get_if<FileWrite>(&reply_);
        return write ? write->transfer.get() : nullptr;
    }

    void send_file_piece() {
        const int socket = stream_.socket().native_handle();
        post_blocking([socket](const std::shared_ptr<Self>& self) {
            const auto outcome = self->file_transfer()->send_some(socket);
            post_to_executor(self, [self, outcome] { self->on_file_piece_sent(outcome); });
        });
    }

    void on_file_piece_sent(FileTransfer::Outcome outcome) {
        file_transfer()->progress.add(outcome.sent);
        using State = FileTransfer::State;
        switch (outcome.state) {
            case State::done:
                return end_reply(true);
            case State::failed:
                return end_reply(false);
            case State::more:
                return send_file_piece();
            case State::would_block:
                return wait_writable();
        }
    }

    // The client must take more of the body within the send limit, or the
    // connection is let go. Each wait moves the deadline only; the timer,
    // armed once for a run of waits, looks at the deadline when it fires and
    // waits on while it has moved, so a download arms it about once per
    // limit instead of once per wait for the socket.
    void wait_writable() {
        send_deadline_ = std::chrono::steady_clock::now() + options_.send_piece_timeout;
        waiting_writable_ = true;
        if (!send_timer_armed_) arm_send_timer();
        stream_.socket().async_wait(net::socket_base::wait_write, step(&Self::on_writable));
    }

    void arm_send_timer() {
        send_timer_armed_ = true;
        const auto generation = ++send_timer_generation_;
        send_timer_.expires_at(send_deadline_);
        send_timer_.async_wait([self = this->shared_from_this(), generation](beast::error_code ec) {
            self->contain([&] { self->on_send_deadline(ec, generation); });
        });
    }

    void on_send_deadline(beast::error_code ec, std::uint64_t generation) {
        if (generation != send_timer_generation_) return;  // stopped, or armed anew since
        send_timer_armed_ = false;
        if (ec || !waiting_writable_) return;  // the next wait arms it again
        if (std::chrono::steady_clock::now() >= send_deadline_) return abort_connection();
        arm_send_timer();
    }

    // Lets the session go without waiting for the timer.
    void stop_send_timer() {
        if (!send_timer_armed_) return;
        send_timer_armed_ = false;
        ++send_timer_generation_;
        send_timer_.cancel();
    }

    void on_writable(beast::error_code ec) {
        waiting_writable_ = false;
        if (ec) return end_reply(false);
        send_file_piece();
    }

    // The one place where a reply's state goes, sent or not: its pages, its
    // file and its transfer ticket with it.
    void end_reply(bool sent) {
        if (auto* fixed = std::get_if<FixedWrite>(&reply_); fixed && fixed->reply.shared_body) {
            fixed->reply.shared_body->release_resident();
        }
        if constexpr (HasSocket<Stream>) {
            if (file_transfer()) set_cork(stream_, false);
        }
        stop_send_timer();
        reply_.template emplace<std::monostate>();
        if (!sent || !reply_keeps_alive()) return do_close();
        do_read_head();
    }

    void do_close() {
        const bool open = end_sending(stream_);
        if (request_->unread_input && open) return linger();
        // The stream closes when the last handler lets go of the session.
    }

    // Closing a socket with unread input resets the connection: a client
    // still sending its body then fails to send and may never read the reply.
    // So the rest of the input is read and dropped for a short while first.
    void linger() {
        request_->unread_input = false;
        request_->piece = std::make_unique_for_overwrite<char[]>(body_piece_size);
        limit_wait(stream_, linger_time);
        drain();
    }

    void drain() {
        stream_.async_read_some(net::buffer(request_->piece.get(), body_piece_size),
                                step(&Self::on_drained));
    }

    void on_drained(beast::error_code ec, std::size_t) {
        if (!ec) drain();
    }

    Stream stream_;
    beast::flat_buffer buffer_;
    std::string head_buffer_;  // the head of the reply being written, unless it was prepared
    std::shared_ptr<const Router> router_;
    const ServerOptions options_;
    net::io_context& blocking_;

    std::optional<RequestState> request_{std::in_place};        // the request being served
    std::variant<std::monostate, FixedWrite, FileWrite> reply_;  // the reply being written
    bool on_pool_ = false;  // a job of this connection is on the blocking pool (working)
    // Bounds each wait for the client to take more of a download's body.
    typename net::steady_timer::template rebind_executor<typename Stream::executor_type>::other send_timer_;
    std::chrono::steady_clock::time_point send_deadline_;  // the end of the current wait's limit
    bool waiting_writable_ = false;                         // a wait for the socket is pending
    bool send_timer_armed_ = false;                         // a wait of the timer is pending and current
    std::uint64_t send_timer_generation_ = 0;               // the timer's wait that is current
};

}  // namespace session_detail

using session_detail::BasicSession;

}  // namespace vantrel::http_api

#include "http_api/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/span_body.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "http_api/file_request.h"
#include "http_api/replies.h"
#include "http_api/server.h"
#include "logging/log.h"
#include "platform/sigpipe_held.h"

namespace vantrel::http_api {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Bytes read from the socket into a consumer at a time.
constexpr std::size_t body_piece_size = 64 * 1024;
// The bytes of one request's head and trailers together; more is refused.
// The parser looks for the end of a trailer part across all the input it is
// given, so the limit is held by the read buffer: it never holds more unparsed
// input than what is left of this allowance, which also keeps a trailer field
// below the size at which the field container would throw.
constexpr std::size_t head_size_limit = 64 * 1024;

// The longest time that input is drained before a connection with unread
// input closes.
constexpr std::chrono::seconds linger_time{2};

// The bytes of a shared reply body sent between two releases of its pages.
constexpr std::size_t release_interval = 8 * 1024 * 1024;

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

// The end of a connection rather than a failure worth a reply.
bool is_ending(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
           ec == net::error::connection_reset || ec == beast::error::timeout || ec == http::error::partial_message;
}

std::string describe_body_error(const beast::error_code& ec) {
    if (ec == beast::error::timeout) return "request body timed out";
    if (ec == http::error::buffer_overflow) return "request head and trailers too large";
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == net::error::eof ||
        ec == net::error::connection_reset) {
        return "connection closed before the request body was complete";
    }
    return ec.message();
}

// What the router judges of a request head; views into `request`.
RequestHead head_of(const http::request_parser<http::buffer_body>::value_type& request) {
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
template <class Request>
std::string accept_encoding_of(const Request& request) {
    std::string values;
    const auto [begin, end] = request.equal_range(http::field::accept_encoding);
    for (auto field = begin; field != end; ++field) {
        if (!values.empty()) values += ',';
        values.append(field->value().data(), field->value().size());
    }
    return values;
}

template <class Fields>
void add_headers(Fields& fields, const Headers& headers) {
    for (const auto& [name, value] : headers) fields.insert(name, value);
}

// A download's body in progress: the open file and the part of it still to
// send. send_some() runs on the blocking pool, since sendfile(2) waits for
// the disk when the pages are not cached; the strand waits for the socket.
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

http::status status_of(FileAnswer answer) {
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

// Holds back partial segments while set, so a reply's head leaves in the
// same packet as the start of its body.
void set_cork(tcp::socket& socket, bool on) {
    const int value = on ? 1 : 0;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket&& socket, std::shared_ptr<const Router> router, const ServerOptions& options,
            net::io_context& blocking)
        : stream_(std::move(socket)),
          router_(std::move(router)),
          options_(options),
          blocking_(blocking),
          send_timer_(stream_.get_executor()) {}

    void run() {
        net::dispatch(stream_.get_executor(),
                      [self = shared_from_this()] { self->contain([&] { self->do_read_head(); }); });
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

    // Closing the socket makes every pending operation of the connection end
    // with an error; the session goes when their handlers let go of it.
    void abort_connection() noexcept {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    // A completion handler that runs the member `on` under contain().
    template <class... Args>
    auto step(void (Session::*on)(Args...)) {
        return [self = shared_from_this(), on](Args... args) {
            self->contain([&] { ((*self).*on)(std::move(args)...); });
        };
    }

    // Work for the blocking pool, contained like the connection's own steps.
    template <class Work>
    void post_blocking(Work work) {
        net::post(blocking_, [self = shared_from_this(), work = std::move(work)]() mutable {
            try {
                work(self);
            } catch (const std::exception& e) {
                log_failure(e.what());
                net::post(self->stream_.get_executor(), [self] { self->abort_connection(); });
            } catch (...) {
                log_failure("unknown exception");
                net::post(self->stream_.get_executor(), [self] { self->abort_connection(); });
            }
        });
    }

    // Work back on the connection's strand, contained.
    template <class Work>
    static void post_to_strand(const std::shared_ptr<Session>& self, Work work) {
        net::post(self->stream_.get_executor(),
                  [self, work = std::move(work)]() mutable { self->contain([&] { work(); }); });
    }

    // ---- request head ----

    void do_read_head() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(head_size_limit));
        buffer_.max_size(head_size_limit);
        // The body cap is counted here, so that the body fails when it is
        // passed instead of the head being refused for its content-length.
        parser_->body_limit(boost::none);
        consumer_.reset();
        pending_.reset();
        body_bytes_ = 0;
        close_after_reply_ = false;
        unread_input_ = false;

        stream_.expires_after(options_.head_timeout);
        http::async_read_header(stream_, buffer_, *parser_, step(&Session::on_read_head));
    }

    void on_read_head(beast::error_code ec, std::size_t head_bytes) {
        if (ec) {
            if (is_ending(ec)) return do_close();
            // A malformed or oversized head.
            head_request_ = false;
            version_ = 11;
            return refuse_request();
        }
        head_bytes_ = std::min(head_bytes, head_size_limit);
        auto& request = parser_->get();
        head_request_ = request.method() == http::verb::head;
        keep_alive_ = request.keep_alive();
        version_ = request.version();

        const std::string accept_encoding = accept_encoding_of(request);
        RequestHead head = head_of(request);
        head.accept_encoding = accept_encoding;
        auto dispatch = router_->route(head);
        if (auto* refusal = std::get_if<Refusal>(&dispatch)) return refuse(std::move(refusal->reply));
        if (auto* body_route = std::get_if<Router::BodyRoute>(&dispatch)) {
            const auto length = parser_->content_length();
            return begin_body_route(*body_route, {request[http::field::content_type],
                                                  length ? std::optional<std::uint64_t>(*length) : std::nullopt});
        }
        pending_ = std::move(dispatch);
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
            close_after_reply_ = true;
            unread_input_ = !parser_->is_done();
            return send_fixed(std::move(*reply));
        }
        consumer_ = std::move(std::get<std::unique_ptr<BodyConsumer>>(made));
        start_body();
    }

    // A refused request's body is never read: the connection ends after the
    // reply, and what follows the head is drained unparsed, so that a body
    // framed in a way this server does not read never becomes a request.
    void refuse(FixedReply reply) {
        pending_.reset();
        close_after_reply_ = true;
        unread_input_ = true;
        send_fixed(std::move(reply));
    }

    // 400 to a request that cannot be read, then the connection ends.
    void refuse_request() {
        piece_.reset();
        pending_.reset();
        close_after_reply_ = true;
        unread_input_ = true;
        send_fixed(FixedReply{400, "", "", {}});
    }

    // ---- request body ----

    void start_body() {
        if (parser_->is_done()) return end_body(std::nullopt);
        piece_ = std::make_unique_for_overwrite<char[]>(body_piece_size);
        // Each read asks for as much as the buffer has room for; without room
        // for a whole piece the body would arrive in header-sized bits.
        buffer_.reserve(body_piece_size);
        // From here on the buffer holds chunk lines and trailers unparsed:
        // they get what the head left of the allowance (reserve() may have
        // raised the cap, so it is set after it).
        buffer_.max_size(head_size_limit - head_bytes_);
        if (version_ >= 11 && beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
            stream_.expires_after(options_.body_idle_timeout);
            return net::async_write(stream_, net::buffer(continue_line.data(), continue_line.size()),
                                    step(&Session::on_continue_sent));
        }
        do_read_body();
    }

    void on_continue_sent(beast::error_code ec, std::size_t) {
        if (ec) return end_body(describe_body_error(ec));
        do_read_body();
    }

    void do_read_body() {
        auto& body = parser_->get().body();
        body.data = piece_.get();
        body.size = body_piece_size;
        // The wait for each next piece is bounded, never the whole body.
        stream_.expires_after(options_.body_idle_timeout);
        http::async_read_some(stream_, buffer_, *parser_, step(&Session::on_read_body));
    }

    void on_read_body(beast::error_code ec, std::size_t) {
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t got = body_piece_size - parser_->get().body().size;
        if (got > 0) {
            body_bytes_ += got;
            if (body_bytes_ > router_->body_limit()) {
                unread_input_ = !parser_->is_done();
                return end_body("length limit exceeded");
            }
            if (consumer_) consumer_->on_data(std::string_view(piece_.get(), got));
        }
        // Input that breaks the message (oversized trailers, a bad chunk) is
        // answered when no consumer owns the reply.
        if (ec && !is_ending(ec) && !consumer_) return refuse_request();
        if (ec) return end_body(describe_body_error(ec));
        if (parser_->is_done()) return end_body(std::nullopt);
        do_read_body();
    }

    void end_body(std::optional<std::string> error) {
        piece_.reset();
        if (error) close_after_reply_ = true;
        if (consumer_) {
            consumer_->on_end(std::move(error));
            return finish_consumer();
        }
        // A dropped body that broke off leaves nothing to answer on.
        if (error) return do_close();
        act_on_pending();
    }

    // ---- handlers ----

    void act_on_pending() {
        auto dispatch = std::move(*pending_);
        pending_.reset();
        if (auto* reply = std::get_if<FixedReply>(&dispatch)) return send_fixed(std::move(*reply));
        run_job(std::move(std::get<Router::Job>(dispatch)));
    }

    void run_job(Router::Job job) {
        post_blocking([job = std::move(job)](const std::shared_ptr<Session>& self) {
            Reply reply = guarded([&] { return job(); });
            post_to_strand(self, [self, reply = std::move(reply)]() mutable { self->send(std::move(reply)); });
        });
    }

    void finish_consumer() {
        post_blocking([](const std::shared_ptr<Session>& self) {
            Reply reply = guarded([&] { return Reply(self->consumer_->finish()); });
            post_to_strand(self, [self, reply = std::move(reply)]() mutable {
                self->consumer_.reset();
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

    bool reply_keeps_alive() const { return keep_alive_ && !close_after_reply_; }

    // The reply is held by the session while it is written; a shared body is
    // written from where it lies, never copied per reader. The client must
    // take some of it within the send limit each time, or it is let go.
    void send_fixed(FixedReply reply) {
        fixed_reply_.emplace(std::move(reply));
        const std::string_view body = fixed_reply_->body_bytes();
        fixed_response_.emplace(static_cast<http::status>(fixed_reply_->status), version_);
        auto& response = *fixed_response_;
        if (!fixed_reply_->content_type.empty()) response.set(http::field::content_type, fixed_reply_->content_type);
        add_headers(response, fixed_reply_->headers);
        add_headers(response, Router::cors_headers());
        response.body() = http::span_body<const char>::value_type(body.data(), body.size());
        response.prepare_payload();
        response.keep_alive(reply_keeps_alive());
        fixed_serializer_.emplace(response);

        stream_.expires_after(options_.send_piece_timeout);
        // HEAD: the head of the GET reply, content-length included, no body.
        if (head_request_) {
            return http::async_write_header(stream_, *fixed_serializer_, step(&Session::on_fixed_head_only_sent));
        }
        http::async_write_some(stream_, *fixed_serializer_, step(&Session::on_fixed_written));
    }

    void on_fixed_head_only_sent(beast::error_code ec, std::size_t) { end_fixed(!ec); }

    // Each write takes what the client's socket accepts; each bit of
    // progress renews the send limit.
    void on_fixed_written(beast::error_code ec, std::size_t written) {
        if (ec) return end_fixed(false);
        // A large shared body (the listing's mapped file) gives back the
        // pages sent so far now and then, so that sending it does not hold
        // the whole of it in the process's memory.
        sent_since_release_ += written;
        if (sent_since_release_ >= release_interval && fixed_reply_->shared_body) {
            fixed_reply_->shared_body->release_resident();
            sent_since_release_ = 0;
        }
        if (fixed_serializer_->is_done()) return end_fixed(true);
        stream_.expires_after(options_.send_piece_timeout);
        http::async_write_some(stream_, *fixed_serializer_, step(&Session::on_fixed_written));
    }

    void end_fixed(bool sent) {
        if (fixed_reply_ && fixed_reply_->shared_body) fixed_reply_->shared_body->release_resident();
        sent_since_release_ = 0;
        fixed_serializer_.reset();
        fixed_response_.reset();
        fixed_reply_.reset();
        after_reply(sent);
    }

    void after_reply(bool sent) {
        if (!sent || !reply_keeps_alive()) return do_close();
        do_read_head();
    }

    // A stored file: the request's Range and conditional headers decide
    // what is sent; the head goes out through Beast, the body by sendfile.
    void send_file(FileReply reply) {
        const auto& request = parser_->get();
        const FileIdentity& file = reply.file.identity();
        const FilePlan plan =
            plan_file_reply(file, {request[http::field::range], request[http::field::if_range],
                                   request[http::field::if_none_match], request[http::field::if_modified_since]});
        file_response_.emplace(status_of(plan.answer), version_);
        auto& response = *file_response_;
        const bool carries_body = plan.answer == FileAnswer::whole || plan.answer == FileAnswer::partial;
        if (carries_body) add_headers(response, reply.headers);
        add_headers(response, Router::cors_headers());
        response.set(http::field::accept_ranges, "bytes");
        if (plan.answer == FileAnswer::unsatisfiable) {
            response.set(http::field::content_range, fmt::format("bytes */{}", file.size));
        } else {
            response.set(http::field::etag, strong_etag(file));
            response.set(http::field::last_modified, http_date(file.modified_seconds));
        }
        if (plan.answer == FileAnswer::partial) {
            response.set(http::field::content_range,
                         fmt::format("bytes {}-{}/{}", plan.first, plan.first + plan.length - 1, file.size));
        }
        // A 304 has no body and announces none.
        if (plan.answer != FileAnswer::not_modified) response.content_length(plan.length);
        response.keep_alive(reply_keeps_alive());
        file_serializer_.emplace(response);

        if (carries_body) {
            auto ticket = reply.begin_transfer ? reply.begin_transfer(plan.length) : TransferTicket();
            if (!head_request_ && plan.length > 0) {
                file_transfer_ =
                    std::make_unique<FileTransfer>(std::move(reply.file), std::move(ticket), plan.first, plan.length);
                set_cork(stream_.socket(), true);
            }
        }
        stream_.expires_after(options_.send_piece_timeout);
        http::async_write(stream_, *file_serializer_, step(&Session::on_file_head_sent));
    }

    void on_file_head_sent(beast::error_code ec, std::size_t) {
        if (ec) return end_file(false);
        if (!file_transfer_) return end_file(true);
        stream_.expires_never();
        beast::error_code ignored;
        stream_.socket().native_non_blocking(true, ignored);
        if (ignored) return end_file(false);
        send_file_piece();
    }

    void send_file_piece() {
        const int socket = stream_.socket().native_handle();
        post_blocking([socket](const std::shared_ptr<Session>& self) {
            const auto outcome = self->file_transfer_->send_some(socket);
            post_to_strand(self, [self, outcome] { self->on_file_piece_sent(outcome); });
        });
    }

    void on_file_piece_sent(FileTransfer::Outcome outcome) {
        file_transfer_->progress.add(outcome.sent);
        switch (outcome.state) {
            case FileTransfer::State::done:
                return end_file(true);
            case FileTransfer::State::failed:
                return end_file(false);
            case FileTransfer::State::more:
                return send_file_piece();
            case FileTransfer::State::would_block:
                return wait_writable();
        }
    }

    // The client must take more of the body within the send limit, or the
    // connection is let go.
    void wait_writable() {
        const auto wait = ++writable_wait_;
        send_timer_.expires_after(options_.send_piece_timeout);
        send_timer_.async_wait([self = shared_from_this(), wait](beast::error_code ec) {
            self->contain([&] {
                if (!ec && wait == self->writable_wait_) self->abort_connection();
            });
        });
        stream_.socket().async_wait(tcp::socket::wait_write, step(&Session::on_writable));
    }

    void on_writable(beast::error_code ec) {
        ++writable_wait_;  // a timer that fires from now on is stale
        send_timer_.cancel();
        if (ec) return end_file(false);
        send_file_piece();
    }

    void end_file(bool complete) {
        if (file_transfer_) set_cork(stream_.socket(), false);
        file_transfer_.reset();
        file_serializer_.reset();
        file_response_.reset();
        after_reply(complete);
    }

    void do_close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (unread_input_ && !ec) return linger();
        // The socket closes when the last handler lets go of the session.
    }

    // Closing a socket with unread input resets the connection: a client
    // still sending its body then fails to send and may never read the reply.
    // So the rest of the input is read and dropped for a short while first.
    void linger() {
        unread_input_ = false;
        piece_ = std::make_unique_for_overwrite<char[]>(body_piece_size);
        stream_.expires_after(linger_time);
        drain();
    }

    void drain() {
        stream_.async_read_some(net::buffer(piece_.get(), body_piece_size), step(&Session::on_drained));
    }

    void on_drained(beast::error_code ec, std::size_t) {
        if (!ec) drain();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<const Router> router_;
    const ServerOptions options_;
    net::io_context& blocking_;

    // The request being served.
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::size_t head_bytes_ = 0;  // the size of its head, counted against head_size_limit
    bool head_request_ = false;
    bool keep_alive_ = false;
    unsigned version_ = 11;
    bool close_after_reply_ = false;
    bool unread_input_ = false;  // the connection ends before the request was read to its end
    std::optional<Router::Dispatch> pending_;  // what to answer once a dropped body is read
    std::unique_ptr<BodyConsumer> consumer_;
    std::unique_ptr<char[]> piece_;  // the body piece being read
    std::uint64_t body_bytes_ = 0;

    // The reply being written.
    std::optional<FixedReply> fixed_reply_;  // owns the bytes that fixed_response_ points to
    std::size_t sent_since_release_ = 0;     // bytes of fixed_reply_ sent since its pages were given back
    std::optional<http::response<http::span_body<const char>>> fixed_response_;
    std::optional<http::response_serializer<http::span_body<const char>>> fixed_serializer_;
    std::optional<http::response<http::empty_body>> file_response_;
    std::optional<http::response_serializer<http::empty_body>> file_serializer_;
    std::unique_ptr<FileTransfer> file_transfer_;
    // Bounds each wait for the client to take more of a download's body.
    net::steady_timer send_timer_;
    std::uint64_t writable_wait_ = 0;  // the wait that the armed timer belongs to
};

}  // namespace

void serve_connection(tcp::socket socket, std::shared_ptr<const Router> router, const ServerOptions& options,
                      net::io_context& blocking) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<Session>(std::move(socket), std::move(router), options, blocking)->run();
}

}  // namespace vantrel::http_api

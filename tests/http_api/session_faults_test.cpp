// The connection's failure paths, over an in-memory stream whose n-th
// operation fails (and every one after it), for every n until an exchange
// runs through: whatever fails, the session ends and lets go of everything,
// a body consumer learns that its body broke off, a reply reaches the client
// whole or not at all as a success, and nothing stays listed in progress.
// Downloads' bodies need a real socket (sendfile); their failures are tested
// over loopback in download_test.cpp and file_request_test.cpp.
#include "http_api/basic_session.h"

#include <gtest/gtest.h>

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/temp_dir.h"

namespace vantrel::http_api::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using MemoryStream = beast::test::stream;

// What the consumers of one exchange saw. The factory, the consumers and the
// test run on the test's one thread.
struct ConsumerLog {
    int live = 0;
    int ended = 0;
    int finished = 0;
    std::vector<std::string> received;               // each consumer's body as it arrived
    std::vector<std::optional<std::string>> errors;  // each consumer's on_end error
};

// Takes the body and says in its reply whether the body arrived whole, the
// way the upload handler does; lists itself in progress while it lives.
class CountingConsumer final : public BodyConsumer {
public:
    CountingConsumer(ConsumerLog& log, TransferTicket ticket) : log_(log), ticket_(std::move(ticket)) {
        ++log_.live;
        index_ = log_.received.size();
        log_.received.emplace_back();
        log_.errors.emplace_back();
    }
    ~CountingConsumer() override { --log_.live; }
    CountingConsumer(const CountingConsumer&) = delete;
    CountingConsumer& operator=(const CountingConsumer&) = delete;

    void on_data(std::string_view piece) override {
        log_.received[index_].append(piece);
        ticket_.add(piece.size());
    }
    void on_end(std::optional<std::string> error) override {
        ++log_.ended;
        log_.errors[index_] = std::move(error);
    }
    FixedReply finish() override {
        ++log_.finished;
        const bool whole = !log_.errors[index_];
        return FixedReply::text(whole ? 201 : 500, whole ? "whole" : "broken");
    }

private:
    ConsumerLog& log_;
    TransferTicket ticket_;
    std::size_t index_ = 0;
};

// One client's bytes and the replies a sound server gives them, in order.
struct Exchange {
    std::string name;
    std::string request_bytes;
    std::vector<unsigned> statuses;  // 100 Continue included
    bool head_only = false;          // the replies answer HEAD
};

void PrintTo(const Exchange& exchange, std::ostream* out) { *out << exchange.name; }

std::string patterned(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
    return body;
}

std::string chunked(std::string_view body, std::size_t piece) {
    std::string framed;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const auto part = body.substr(at, piece);
        framed += fmt::format("{:x}\r\n", part.size());
        framed.append(part).append("\r\n");
    }
    return framed + "0\r\n\r\n";
}

const std::string upload_body = patterned(200 * 1024);  // several body pieces

std::vector<Exchange> exchanges() {
    using testing::make_request;
    return {
        {"requests kept alive: a fixed reply, a job's reply, a fixed reply",
         make_request("GET", "/ping") + make_request("GET", "/origin/download/missing.jpg") +
             make_request("GET", "/ping"),
         {200, 404, 200}},
        {"HEAD", make_request("HEAD", "/ping") + make_request("HEAD", "/"), {200, 200}, true},
        {"an upload with a length", make_request("POST", "/upload", "", upload_body), {201}},
        {"an upload that waits for 100 Continue",
         make_request("POST", "/upload", "expect: 100-continue\r\n", upload_body), {100, 201}},
        {"a chunked upload",
         make_request("POST", "/upload", "transfer-encoding: chunked\r\n") + chunked(upload_body, 50000),
         {201}},
        {"a body dropped before the reply, then the next request",
         make_request("GET", "/ping", "", patterned(100 * 1024)) + make_request("GET", "/ping"),
         {200, 200}},
        {"a refused request: its body is drained, not read",
         "POST /upload HTTP/1.1\r\nhost: example.com\r\ncontent-length: 70000\r\n\r\n" + patterned(70000),
         {403}},
        {"a head that cannot be read", "GET /ping HTTP/1.1\r\nno colon here\r\n\r\n", {400}},
    };
}

// The replies in the client's bytes, in order; absent for a reply cut off.
struct Received {
    std::vector<unsigned> complete;
    std::vector<std::string> bodies;
    bool cut_off = false;  // bytes that do not make a whole reply follow
};

Received read_replies(net::io_context& context, const std::string& bytes, bool head_only) {
    Received received;
    MemoryStream source(context, bytes);
    source.close_remote();
    beast::flat_buffer buffer;
    while (true) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        parser.skip(head_only);
        beast::error_code ec;
        http::read_header(source, buffer, parser, ec);
        const bool interim = !ec && parser.get().result_int() == 100;
        if (!ec && !interim && !head_only) http::read(source, buffer, parser, ec);
        if (ec) {
            received.cut_off = ec != http::error::end_of_stream;
            return received;
        }
        received.complete.push_back(parser.get().result_int());
        received.bodies.push_back(parser.get().body());
    }
}

class SessionFaults : public ::testing::TestWithParam<Exchange> {
protected:
    SessionFaults() : state_(AppState::make(dir_.path())) {
        state_.transfers = TransfersInFlight::make();
        auto router = build_router(state_, [this](const BodyRequest&) {
            return std::variant<std::unique_ptr<BodyConsumer>, FixedReply>(std::make_unique<CountingConsumer>(
                consumers_, state_.transfers->begin(TransferDirection::upload, "", std::nullopt)));
        });
        router_ = std::make_shared<const Router>(std::move(router));
    }

    // Runs the exchange with the n-th operation of the server's end failing;
    // returns whether that failure came to pass.
    bool run_failing_at(std::size_t n, const Exchange& exchange) {
        consumers_ = {};
        net::io_context context;
        beast::test::fail_count failures(n);
        MemoryStream server_end(context, failures);
        MemoryStream client(context);
        server_end.connect(client);
        net::write(client, net::buffer(exchange.request_bytes));
        client.close();  // the server reads to the end of the input, then eof

        // The blocking pool is the same one thread: every step runs here.
        auto session =
            std::make_shared<BasicSession<MemoryStream>>(std::move(server_end), router_, ServerOptions{}, context);
        std::weak_ptr<BasicSession<MemoryStream>> watched = session;
        session->run();
        session.reset();
        context.run_for(std::chrono::seconds(20));

        EXPECT_TRUE(context.stopped()) << "the session still waits for something";
        EXPECT_TRUE(watched.expired()) << "the session outlived its connection";
        EXPECT_EQ(consumers_.live, 0) << "a body consumer outlived its request";
        EXPECT_TRUE(state_.transfers->list().empty()) << "a transfer is still listed in progress";
        EXPECT_EQ(consumers_.ended, static_cast<int>(consumers_.received.size())) << "a consumer never heard the end";
        EXPECT_EQ(consumers_.finished, consumers_.ended);

        const Received replies = read_replies(context, client.str(), exchange.head_only);
        // The replies that came whole are those of a sound exchange, in order.
        EXPECT_LE(replies.complete.size(), exchange.statuses.size());
        for (std::size_t i = 0; i < replies.complete.size() && i < exchange.statuses.size(); ++i) {
            EXPECT_EQ(replies.complete[i], exchange.statuses[i]) << "reply " << i;
            // Success only for a body that arrived whole.
            if (replies.complete[i] == 201) {
                EXPECT_EQ(replies.bodies[i], "whole");
            }
        }
        for (std::size_t i = 0; i < consumers_.received.size(); ++i) {
            if (!consumers_.errors[i]) {
                EXPECT_EQ(consumers_.received[i], upload_body) << "a broken body was taken for whole";
            }
        }
        const bool failed = failures_came(replies, exchange);
        if (!failed) {
            EXPECT_FALSE(replies.cut_off);
        }
        return failed;
    }

    static bool failures_came(const Received& replies, const Exchange& exchange) {
        return replies.cut_off || replies.complete != exchange.statuses;
    }

    testing::TempDir dir_;
    AppState state_;
    ConsumerLog consumers_;
    std::shared_ptr<const Router> router_;
};

TEST_P(SessionFaults, EveryFailingOperationEndsTheConnectionCleanly) {
    const Exchange& exchange = GetParam();
    SCOPED_TRACE(exchange.name);
    std::size_t n = 1;
    for (; n < 200; ++n) {
        SCOPED_TRACE("operation " + std::to_string(n) + " fails");
        if (!run_failing_at(n, exchange)) break;
        if (HasFailure()) return;
    }
    EXPECT_LT(n, 200u) << "the exchange never ran through";
    EXPECT_GT(n, 1u) << "no operation failed on the way";
}

INSTANTIATE_TEST_SUITE_P(Exchanges, SessionFaults, ::testing::ValuesIn(exchanges()),
                         [](const ::testing::TestParamInfo<Exchange>& exchange) {
                             return "exchange_" + std::to_string(exchange.index);
                         });

}  // namespace
}  // namespace vantrel::http_api::test

// How the server hands a request body to the upload route's consumer.
#include <gtest/gtest.h>

#include <thread>

#include "test_server.h"

namespace vantrel::http_api::test {
namespace {

using testing::HttpClient;
using testing::make_request;

// `length` is only declared, so a test may send less than it promises. `extra` goes in among the
// headers and must be whole lines, each with its own line end.
std::string upload_head(std::uint64_t length, std::string_view extra = "") {
    return "POST /upload HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: multipart/form-data; boundary=xyz\r\n" +
           std::string(extra) + "content-length: " + std::to_string(length) + "\r\n\r\n";
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // The first term alone repeats every 256 bytes. The second shifts it, so byte 256 is 36 where
    // byte 0 is 0, and the pattern repeats only after 896 bytes. Pieces lost or swapped at common
    // buffer sizes therefore show up.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

ServerOptions short_timeouts() {
    auto options = ServedFolder::quick_options();
    options.head_timeout = std::chrono::seconds(1);
    // The steady body test depends on this value: its pauses of 350 ms must stay below it and
    // their sum above it.
    options.body_idle_timeout = std::chrono::seconds(1);
    return options;
}

TEST(UploadBody, ArrivesInOrderInPiecesAndTheConsumersReplyIsSent) {
    ServedFolder served;
    const std::string body = pattern(300 * 1024 + 17);
    HttpClient client(served.port());
    ASSERT_TRUE(client.send(upload_head(body.size()) + body.substr(0, 1000)));
    // Gives the first 1000 bytes time to arrive on their own, so that the body does not come in
    // one read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(client.send(body.substr(1000)));
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 201u);
    EXPECT_EQ(response->body, std::to_string(body.size()) + " complete");
    EXPECT_EQ(response->header("content-length"), std::to_string(response->body.size()));
    EXPECT_EQ(response->header("access-control-allow-origin"), "*");

    auto& record = UploadRecord::get();
    {
        // The lock ends with this block, before the next request goes to the server.
        std::lock_guard lock(record.mutex);
        EXPECT_EQ(record.begun, 1);
        EXPECT_EQ(record.content_type, "multipart/form-data; boundary=xyz");
        EXPECT_TRUE(record.data == body) << "body bytes differ";
        EXPECT_GT(record.pieces, 1) << "the body must not be handed over whole";
        EXPECT_TRUE(record.ended);
        EXPECT_FALSE(record.end_error);
    }
    // The connection carries the next request.
    ASSERT_TRUE(client.send(make_request("GET", "/ping")));
    const auto next = client.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200u);
}

TEST(UploadBody, ChunkedBodyIsDecodedAndContinueIsSentWhenExpected) {
    ServedFolder served;
    HttpClient client(served.port());
    // Only the head is sent. The body waits for the interim reply, as a client that asks to
    // continue does.
    ASSERT_TRUE(client.send(
        "POST /upload HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: multipart/form-data; boundary=b\r\n"
        "expect: 100-continue\r\ntransfer-encoding: chunked\r\n\r\n"));
    // The interim reply is taken here by itself, so the next read_response gets the final one.
    const auto interim = client.read_response(false, /*keep_interim=*/true);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    // Two chunks of 5 and 6 bytes, then the empty chunk that ends the body. The reply counts the
    // 11 decoded bytes, not the chunk framing.
    ASSERT_TRUE(client.send("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "11 complete");
    std::lock_guard lock(UploadRecord::get().mutex);
    EXPECT_EQ(UploadRecord::get().data, "hello world");
}

TEST(UploadBody, AnImmediateReplyIsSentAndTheConnectionClosed) {
    ServedFolder served;
    UploadRecord::get().immediate = FixedReply::text(400, "not multipart");
    HttpClient client(served.port());
    // A mebibyte is declared and none of it sent, so the reply cannot have waited for the body.
    // The connection has to close after it, as later bytes could not be told from the missing
    // body.
    ASSERT_TRUE(client.send(upload_head(1 << 20)));
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400u);
    EXPECT_EQ(response->body, "not multipart");
    EXPECT_EQ(response->header("access-control-allow-origin"), "*");
    EXPECT_TRUE(client.wait_closed(std::chrono::seconds(10)));
}

// The cap counts the bytes read: exactly the cap is a whole body, one more
// breaks it, and the consumer still answers.
TEST(UploadBody, BodySizeCapBreaksTheBodyOnlyWhenPassed) {
    constexpr std::uint64_t cap = 100 * 1024;
    for (const std::uint64_t size : {cap, cap + 1}) {
        SCOPED_TRACE(size);
        ServedFolder served(ServedFolder::quick_options(), cap);
        HttpClient client(served.port());
        ASSERT_TRUE(client.send(upload_head(size) + pattern(size)));
        const auto response = client.read_response();
        ASSERT_TRUE(response);
        // A body over the cap gets 201 as well, because the consumer chooses the reply; the
        // difference shows only in end_error.
        EXPECT_EQ(response->status, 201u);
        auto& record = UploadRecord::get();
        std::lock_guard lock(record.mutex);
        EXPECT_TRUE(record.ended);
        if (size == cap) {
            EXPECT_FALSE(record.end_error);
            EXPECT_EQ(record.data.size(), cap);
        } else {
            EXPECT_EQ(record.end_error, "length limit exceeded");
            // Only an upper bound: how much was handed over before the break is left open.
            EXPECT_LE(record.data.size(), cap);
        }
    }
}

// The reply to a body cut off at the cap reaches a client that is still
// sending: the rest of its body is read and dropped before the connection
// closes, instead of the connection being reset under the reply.
TEST(UploadBody, ReplyToAnOversizedBodyReachesAClientStillSending) {
    constexpr std::uint64_t cap = 64 * 1024;
    // 128 times the cap, more than socket buffers usually take in, so the client is still sending
    // when the cap is passed.
    const std::string body = pattern(8 * 1024 * 1024);
    ServedFolder served(ServedFolder::quick_options(), cap);
    HttpClient client(served.port());
    bool sent = false;
    // Sending needs its own thread, since a blocked send would keep this one from reading the
    // reply. `sent` is a plain bool because it is read only after the join.
    std::thread sender([&] { sent = client.send(upload_head(body.size()) + body); });
    const auto response = client.read_response();
    // Comes before the assertions: one that left the test with the thread still joinable would end
    // the whole process.
    sender.join();
    EXPECT_TRUE(sent) << "the connection was reset under a client still sending";
    ASSERT_TRUE(response) << "the reply was lost";
    EXPECT_EQ(response->status, 201u);
    EXPECT_EQ(response->header("connection"), "close");
    std::lock_guard lock(UploadRecord::get().mutex);
    EXPECT_EQ(UploadRecord::get().end_error, "length limit exceeded");
}

TEST(UploadBody, ADefaultCapOfTenGibibytesDoesNotRefuseALargeDeclaredLength) {
    ServedFolder served;
    HttpClient client(served.port());
    // Declares 10 GiB but sends three bytes. That they reach the consumer shows that the length
    // alone was not refused.
    ASSERT_TRUE(client.send(upload_head(10ULL * 1024 * 1024 * 1024) + "abc"));
    client.shutdown_send();
    // No reply is read here, so this wait is what makes sure the record is complete before it is
    // checked.
    ASSERT_TRUE(UploadRecord::get().wait_finished());
    std::lock_guard lock(UploadRecord::get().mutex);
    EXPECT_EQ(UploadRecord::get().data, "abc");
}

TEST(UploadBody, PeerClosingMidBodyBreaksTheBody) {
    ServedFolder served;
    HttpClient client(served.port());
    ASSERT_TRUE(client.send(upload_head(1000) + "0123456789"));
    client.shutdown_send();
    ASSERT_TRUE(UploadRecord::get().wait_finished());
    auto& record = UploadRecord::get();
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.data, "0123456789");
    // The error must be present and not empty, but its wording is left open.
    ASSERT_TRUE(record.end_error);
    EXPECT_NE(*record.end_error, "");
}

// A client that stops sending in the middle of a body must not hold the
// connection (and the upload) forever.
TEST(UploadBody, IdleBodyTimesOutAndIsHandledAsBroken) {
    ServedFolder served(short_timeouts());
    HttpClient client(served.port());
    // Unlike the test above, the sending side stays open, so only the timeout can end this body.
    ASSERT_TRUE(client.send(upload_head(1000) + "0123456789"));
    EXPECT_TRUE(client.wait_closed(std::chrono::seconds(10))) << "the idle connection stayed open";
    ASSERT_TRUE(UploadRecord::get().wait_finished());
    std::lock_guard lock(UploadRecord::get().mutex);
    EXPECT_EQ(UploadRecord::get().data, "0123456789");
    EXPECT_EQ(UploadRecord::get().end_error, "request body timed out");
}

// The timeout bounds each wait, not the whole body.
TEST(UploadBody, SlowSteadyBodyLongerThanTheIdleTimeoutIsReadInFull) {
    ServedFolder served(short_timeouts());
    HttpClient client(served.port());
    ASSERT_TRUE(client.send(upload_head(6)));
    // Six pauses of 350 ms add up to 2.1 s, past the one-second limit, while each single wait
    // stays well under it.
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        ASSERT_TRUE(client.send("x"));
    }
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "6 complete");
}

TEST(Connections, PartialOrMissingHeadTimesOut) {
    ServedFolder served(short_timeouts());
    HttpClient partial(served.port());
    // The blank line that would end the head is missing, so the request never becomes complete.
    ASSERT_TRUE(partial.send("GET /ping HTTP/1.1\r\nhost: 127.0.0.1\r\n"));
    // This connection gets its reply and then sends nothing more: waiting for a next request is
    // bounded as well.
    HttpClient idle_after_reply(served.port());
    ASSERT_TRUE(idle_after_reply.send(make_request("GET", "/ping")));
    ASSERT_TRUE(idle_after_reply.read_response());
    EXPECT_TRUE(partial.wait_closed(std::chrono::seconds(10)));
    EXPECT_TRUE(idle_after_reply.wait_closed(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vantrel::http_api::test

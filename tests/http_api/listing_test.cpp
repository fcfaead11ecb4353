#include "http_api/listing.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "http_api/replies.h"
#include "support/log_capture.h"
#include "test_server.h"

namespace vantrel::http_api::test {
namespace {

using testing::LogCapture;

const std::string failed_body = R"({"code":1007,"error":"Failed to fetch data"})";

void insert(catalogue::Connection& db, std::string_view values) {
    auto done = db.execute_batch(
        "INSERT INTO files (id, origin_type, image_path, video_path, video_time, compressed, file_date, subdir, "
        "created_at) VALUES " +
        std::string(values));
    ASSERT_TRUE(done.ok()) << done.error().message;
}

TEST(Listing, EmptyCatalogueListsNothing) {
    ServedFolder served;
    make_catalogue(served.folder());
    const auto response = served.get("/data");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, R"({"code":1,"fileList":[]})");
    EXPECT_EQ(response->header("content-type"), "application/json");
    EXPECT_EQ(response->header("content-length"), std::to_string(response->body.size()));
}

TEST(Listing, NewestFirstWithNullsAsEmptyTextsAndKeysInByteOrder) {
    ServedFolder served;
    auto db = make_catalogue(served.folder());
    insert(db,
           "('old', '1', 'a.jpg', NULL, '-1', 'a_c.jpg', '1700000000', '2023-11', '2024-01-01 10:00:00'),"
           "('new', '3', 'b.heic', 'b.mov', '2.5', NULL, NULL, NULL, '2024-01-02 10:00:00'),"
           "('mid', NULL, 'ü \"q\"\\.jpg', '', '', '', '', '', '2024-01-01 12:00:00')");
    const auto response = served.get("/data");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body,
              R"({"code":1,"fileList":[)"
              R"({"Id":"new","compressed":"","fileDate":"","imagePath":"b.heic","originType":"3","videoPath":"b.mov","videoTime":"2.5"},)"
              R"({"Id":"mid","compressed":"","fileDate":"","imagePath":"ü \"q\"\\.jpg","originType":"","videoPath":"","videoTime":""},)"
              R"({"Id":"old","compressed":"a_c.jpg","fileDate":"1700000000","imagePath":"a.jpg","originType":"1","videoPath":"","videoTime":"-1"}]})");
}

// The listing writes its JSON itself; it must match the reply envelope's writer
// byte for byte, ill-formed UTF-8 and control characters included.
TEST(Listing, TextsAreWrittenAsTheEnvelopeWritesThem) {
    const std::vector<std::string> texts = {"tab\t nl\n cr\r bs\b ff\f", std::string("ctl\x01\x1f nul\0!", 11),
                                            "del\x7f q\" bs\\ /", "ü € 😀", "a\xff" "b", "cut\xc3",
                                            "sur\xed\xa0\x80", "long\xf4\x90\x80\x80", "\xc0\xaf"};
    ServedFolder served;
    auto db = make_catalogue(served.folder());
    auto insert_text = db.prepare("INSERT INTO files (id, image_path, created_at) VALUES (?1, ?1, ?2)");
    ASSERT_TRUE(insert_text.ok());
    auto expected_list = nlohmann::json::array();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_TRUE(insert_text->reset().ok());
        ASSERT_TRUE(insert_text->bind_text(1, texts[i]).ok());
        ASSERT_TRUE(insert_text->bind_text(2, "2024-01-01 00:00:" + std::to_string(10 + texts.size() - i)).ok());
        ASSERT_TRUE(insert_text->run().ok());
        expected_list.push_back({{"Id", texts[i]}, {"compressed", ""}, {"fileDate", ""}, {"imagePath", texts[i]},
                                 {"originType", ""}, {"videoPath", ""}, {"videoTime", ""}});
    }
    const auto response = served.get("/data");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, json_reply(200, {{"code", 1}, {"fileList", expected_list}}).body);
}

TEST(Listing, HeadAnswersWithoutBody) {
    ServedFolder served;
    make_catalogue(served.folder());
    const auto response = served.get("/data", "HEAD");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(response->header("content-length"), "24");
}

// Any value that is neither text nor NULL fails the whole listing.
TEST(Listing, NonTextValueFailsTheWholeRequest) {
    for (const std::string column : {"id", "video_time", "file_date"}) {
        SCOPED_TRACE(column);
        ServedFolder served;
        auto db = make_catalogue(served.folder());
        insert(db, "('ok', '1', 'a.jpg', NULL, NULL, NULL, NULL, NULL, '2024-01-01 10:00:00')");
        insert(db, "('bad', '1', 'b.jpg', NULL, NULL, NULL, NULL, NULL, '2023-01-01 10:00:00')");
        ASSERT_TRUE(db.execute_batch("UPDATE files SET " + column + " = x'00ff' WHERE id = 'bad'").ok());
        LogCapture log;
        const auto response = served.get("/data");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200u);
        EXPECT_EQ(response->body, failed_body);
        EXPECT_EQ(log.count_containing("[ERROR][vantrel_lib::server] 获取数据失败: "), 1u);
    }
}

// A reader never creates the catalogue: a folder without one may be the
// directory beneath a disk that went away.
TEST(Listing, FolderWithoutCatalogueGetsTheFailureReplyAndNoCatalogueIsCreated) {
    ServedFolder served;
    testing::TempDir other;
    served.state().folder_handle->set(other.path());
    LogCapture log;
    const auto response = served.get("/data");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, failed_body);
    EXPECT_FALSE(std::filesystem::exists(other / "uploads.db"));
    EXPECT_FALSE(std::filesystem::exists(served.folder() / "uploads.db"));
    EXPECT_EQ(log.count_containing("[ERROR][vantrel_lib::server] 获取数据失败: " + (other / "uploads.db").string() +
                                   ": No such file or directory"),
              1u)
        << ::testing::PrintToString(log.lines());
}

// Rows enough that their listing (about 11 MB) cannot all wait in the
// socket buffers of a client that does not read.
constexpr int many_rows = 60'000;

void insert_many(catalogue::Connection& db, int rows, std::string_view prefix) {
    auto done = db.execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
        ") INSERT INTO files (id, origin_type, image_path, video_path, video_time, compressed, file_date, "
        "created_at) SELECT printf('" +
        std::string(prefix) +
        "-%08d-4B6D-9E21-000000000000', i), '1', printf('IMG_%06d.HEIC', i), NULL, '-1', "
        "printf('IMG_%06d_cmp.jpg', i), '1700000000', datetime(1700000000 + i, 'unixepoch') FROM n");
    ASSERT_TRUE(done.ok()) << done.error().message;
}

// A client that asks for the listing and then reads nothing.
class StalledReader {
public:
    explicit StalledReader(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int small = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string request = "GET /data HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
        sent_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    ~StalledReader() { ::close(fd_); }
    StalledReader(const StalledReader&) = delete;
    StalledReader& operator=(const StalledReader&) = delete;

    bool sent() const { return sent_; }
    // Waits until the server has closed its side of the connection, or the
    // deadline passes; whether it did. Reads nothing meanwhile, so the
    // server's FIN waits behind the unread data and only the server's own
    // socket shows the close: it leaves ESTABLISHED in /proc/net/tcp.
    bool server_let_go(std::uint16_t server_port, std::chrono::seconds deadline) const {
        sockaddr_in own{};
        socklen_t length = sizeof own;
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (server_side_state(server_port, ntohs(own.sin_port)) != "01") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Reads until the server ends the connection (or 20 s pass); the count.
    std::size_t read_to_end() const {
        timeval wait{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::size_t total = 0;
        char buffer[65536];
        for (ssize_t got; (got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) total += static_cast<std::size_t>(got);
        return total;
    }

private:
    // The TCP state (hex, as the kernel lists it) of the socket from
    // `local_port` to `remote_port` on loopback, or "" when there is none.
    static std::string server_side_state(std::uint16_t local_port, std::uint16_t remote_port) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == local_port &&
                std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) == remote_port) {
                return state;
            }
        }
        return "";
    }

    int fd_;
    bool sent_ = false;
};

// While a listing is still being sent to one reader, later listings see
// every change since: a new row, or another folder's catalogue.
TEST(Listing, LaterListingsSeeChangesWhileAnEarlierOneIsStillBeingSent) {
    for (const bool switch_folder : {false, true}) {
        SCOPED_TRACE(switch_folder ? "folder switched" : "row added");
        ServedFolder served;
        {
            auto db = make_catalogue(served.folder());
            insert_many(db, many_rows, "OLD");
        }
        const auto first = served.get("/data");
        ASSERT_TRUE(first);
        StalledReader stalled(served.port());
        ASSERT_TRUE(stalled.sent());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its listing encoded and held

        testing::TempDir other;
        if (switch_folder) {
            auto db = make_catalogue(other.path());
            insert(db, "('fresh', '1', 'f.jpg', NULL, NULL, NULL, NULL, NULL, '2024-01-01 10:00:00')");
            served.state().folder_handle->set(other.path());
        } else {
            auto db = catalogue::open_conn(served.folder() / "uploads.db");
            ASSERT_TRUE(db.ok());
            insert(*db, "('fresh', '1', 'f.jpg', NULL, NULL, NULL, NULL, NULL, '2099-01-01 10:00:00')");
        }
        const auto later = served.get("/data");
        ASSERT_TRUE(later);
        EXPECT_TRUE(later->body.starts_with(R"({"code":1,"fileList":[{"Id":"fresh",)"))
            << later->body.substr(0, 80);
        EXPECT_EQ(later->body.size() > first->body.size(), !switch_folder);
    }
}

// A reader that takes nothing for the send limit is let go, and what it
// holds with it.
TEST(Listing, AReaderThatStopsReadingIsLetGo) {
    ServerOptions options = ServedFolder::quick_options();
    options.send_piece_timeout = std::chrono::seconds(1);
    ServedFolder served(options);
    auto db = make_catalogue(served.folder());
    insert_many(db, many_rows, "ROW");
    const auto whole = served.get("/data");
    ASSERT_TRUE(whole);
    StalledReader stalled(served.port());
    ASSERT_TRUE(stalled.sent());
    EXPECT_TRUE(stalled.server_let_go(served.port(), std::chrono::seconds(60)));
    // The server closed the connection midway: reading now ends early.
    EXPECT_LT(stalled.read_to_end(), whole->body.size());
}

}  // namespace
}  // namespace vantrel::http_api::test

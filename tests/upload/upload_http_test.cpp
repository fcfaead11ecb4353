// Uploads over a real loopback socket through the HTTP server.
#include <gtest/gtest.h>

#include <thread>

#include "catalogue/storage.h"
#include "http_api/server.h"
#include "support/http_client.h"
#include "support/multipart_builder.h"
#include "support/temp_dir.h"
#include "support/upload_driver.h"

namespace vantrel::upload {
namespace {

namespace fs = std::filesystem;
using testing::HttpClient;
using testing::ItemPart;
using testing::MultipartBuilder;

class UploadOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(catalogue::init_storage(folder()));
        http_api::ServerOptions options;
        options.threads = 2;
        auto started = http_api::Server::start(http_api::build_router(uploads_.app, upload::upload_route(uploads_)),
                                               "127.0.0.1", 0, options);
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
    }

    fs::path folder() const { return dir_.path() / "backup"; }

    std::optional<testing::HttpResponse> post(const MultipartBuilder& builder, bool closed = true) const {
        return testing::http_request(server_->port(), "POST", "/upload",
                                     "content-type: " + builder.content_type() + "\r\n",
                                     std::string_view(builder.body(closed)));
    }

    testing::TempDir dir_;
    upload::UploadContext uploads_ = upload::UploadContext::make(dir_.path() / "backup");
    std::unique_ptr<http_api::Server> server_;
};

ItemPart part_of(std::string id, std::string type, std::string filename, std::string content) {
    ItemPart part;
    part.id = std::move(id);
    part.type = std::move(type);
    part.filename = std::move(filename);
    part.content = std::move(content);
    return part;
}

TEST_F(UploadOverHttp, APhotoIsCommittedAndServedBack) {
    const std::string full(3 * 1024 * 1024 + 11, 'F');
    auto reply = post(testing::item_part_body(part_of("p", "2", "IMG_0001.JPG", "preview")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, R"({"code":1,"filename":"IMG_0001.JPG","message":"File uploaded successfully"})");
    reply = post(testing::item_part_body(part_of("p", "1", "IMG_0001.JPG", full)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"code":1,"filename":"IMG_0001.JPG","message":"File uploaded successfully"})");
    EXPECT_EQ(testing::read_file(folder() / "origin" / "2023-11" / "IMG_0001.JPG"), full);
    EXPECT_EQ(testing::catalogue_row(folder(), "files", "p").at("compressed"), "IMG_0001.JPG");

    const auto download = testing::http_request(server_->port(), "GET", "/origin/download/IMG_0001.JPG");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200u);
    EXPECT_TRUE(download->body == full);
}

TEST_F(UploadOverHttp, RefusalsAndBrokenBodiesGetTheirReplies) {
    MultipartBuilder no_type;
    no_type.text("mediaType", "1").text("Id", "i").file("file", "a.jpg", "x");
    auto reply = post(no_type);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, R"({"code":1004,"error":"type not allowed temp"})");

    reply = testing::http_request(server_->port(), "POST", "/upload", "content-type: text/plain\r\n",
                                  std::string_view("hello"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400u);
    EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");

    // A body cut short: the client says more bytes come, then stops sending.
    const auto body = testing::item_part_body(part_of("c", "1", "c.jpg", std::string(100'000, 'c')));
    const std::string bytes = body.body();
    HttpClient client(server_->port());
    ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: " + body.content_type() +
                            "\r\ncontent-length: " + std::to_string(bytes.size()) + "\r\n\r\n" +
                            bytes.substr(0, bytes.size() / 2)));
    client.shutdown_send();
    (void)client.read_response();
    // Whatever reaches the client, nothing of the broken upload stays.
    for (int i = 0; i < 100 && !testing::temp_files_in(folder()).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(testing::temp_files_in(folder()).empty());
    EXPECT_TRUE(testing::files_below(folder() / "staging").empty());
}

// Eight phones at once, items whose files share their names: every stored
// file holds its own item's bytes.
TEST_F(UploadOverHttp, ConcurrentClientsWithSameNamedItemsKeepEveryItemsBytes) {
    constexpr int clients = 8;
    constexpr int items_per_client = 5;
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    std::atomic<std::uint64_t> expected_bytes{0};
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            for (int item = 0; item < items_per_client; ++item) {
                const std::string id = "c" + std::to_string(client) + "-" + std::to_string(item);
                const std::string stem = "IMG_000" + std::to_string(item % 2);
                ItemPart preview = part_of(id, "2", stem + ".JPG", id + "-preview");
                ItemPart full = part_of(id, "1", stem + ".HEIC", id + std::string(200'000, 'i'));
                for (const auto& part : {preview, full}) {
                    expected_bytes += part.content.size();
                    const auto reply = post(testing::item_part_body(part));
                    if (reply && reply->body.starts_with(R"({"code":1,)")) ++accepted;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(accepted.load(), 2 * clients * items_per_client);
    for (int client = 0; client < clients; ++client) {
        for (int item = 0; item < items_per_client; ++item) {
            const std::string id = "c" + std::to_string(client) + "-" + std::to_string(item);
            const auto row = testing::catalogue_row(folder(), "files", id);
            ASSERT_FALSE(row.empty()) << id;
            EXPECT_TRUE(testing::read_file(folder() / "origin" / row.at("subdir") / row.at("image_path")) ==
                        id + std::string(200'000, 'i'))
                << id;
            EXPECT_EQ(testing::read_file(folder() / "compressed" / row.at("subdir") / row.at("compressed")),
                      id + "-preview");
        }
    }
    EXPECT_EQ(uploads_.bytes_uploaded->load(), expected_bytes.load());
}

}  // namespace
}  // namespace vantrel::upload

// GET /data in gzip coding for the clients that ask for it, the identity body
// for every other client, and one catalogue state per body however the rows
// change while it is encoded.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "http_api/accept_encoding.h"
#include "support/log_capture.h"
#include "test_server.h"

namespace vantrel::http_api::test {
namespace {

using testing::LogCapture;

std::optional<std::string> gunzip(std::string_view coded) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
    stream.avail_in = static_cast<uInt>(coded.size());
    std::string plain;
    char piece[64 * 1024];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = sizeof piece;
        rc = inflate(&stream, Z_NO_FLUSH);
        plain.append(piece, sizeof piece - stream.avail_out);
    }
    const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;  // one member, nothing after it
    inflateEnd(&stream);
    if (!whole) return std::nullopt;
    return plain;
}

std::optional<testing::HttpResponse> get_data(const ServedFolder& served, std::string_view headers,
                                              std::string_view method = "GET") {
    return testing::http_request(served.port(), method, "/data", headers);
}

// Rows enough that the body spans many of the encoder's pieces and zlib's
// output buffers, with texts that need escapes.
void insert_rows(catalogue::Connection& db, int count) {
    auto done = db.execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
        ") INSERT INTO files (id, origin_type, image_path, video_path, video_time, compressed, file_date, subdir, "
        "created_at) SELECT 'IMG_' || i, '3', 'IMG_' || i || '.HEIC', 'IMG_' || i || ' \"ü\".MOV', '2.5', "
        "'IMG_' || i || '.JPG', 1600000000 + i, '2024-01', datetime(1600000000 + i, 'unixepoch') FROM n");
    ASSERT_TRUE(done.ok()) << done.error().message;
}

TEST(ListingCoding, TheGzipBodyDecodesToExactlyTheIdentityBody) {
    ServedFolder served;
    auto db = make_catalogue(served.folder());
    insert_rows(db, 30000);

    const auto identity = get_data(served, "");
    const auto coded = get_data(served, "accept-encoding: gzip, deflate, br\r\n");
    ASSERT_TRUE(identity && coded);
    ASSERT_EQ(identity->status, 200u);
    ASSERT_EQ(coded->status, 200u);
    EXPECT_GT(identity->body.size(), 4u * 1024 * 1024);
    EXPECT_EQ(coded->header("content-encoding"), "gzip");
    EXPECT_EQ(coded->header("content-type"), "application/json");
    EXPECT_EQ(coded->header("content-length"), std::to_string(coded->body.size()));
    EXPECT_LT(coded->body.size() * 5, identity->body.size());
    const auto decoded = gunzip(coded->body);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == identity->body);  // not EXPECT_EQ: megabytes of text on failure

    // HEAD tells the coded length without the body.
    const auto head = get_data(served, "accept-encoding: gzip\r\n", "HEAD");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("content-encoding"), "gzip");
    EXPECT_EQ(head->header("content-length"), std::to_string(coded->body.size()));
}

TEST(ListingCoding, AClientThatDoesNotAskForGzipGetsTheIdentityBody) {
    ServedFolder served;
    auto db = make_catalogue(served.folder());
    insert_rows(db, 3);
    const auto plain = get_data(served, "");
    ASSERT_TRUE(plain);
    ASSERT_FALSE(plain->has_header("content-encoding"));
    ASSERT_EQ(nlohmann::json::parse(plain->body)["fileList"].size(), 3u);

    const std::string_view refusing[] = {
        "accept-encoding: identity\r\n", "accept-encoding: deflate, br\r\n", "accept-encoding: gzip;q=0\r\n",
        "accept-encoding: gzip; q=0.000, *\r\n", "accept-encoding: *;q=0\r\n", "accept-encoding:\r\n",
        "accept-encoding: gzipper\r\n",
    };
    for (const auto headers : refusing) {
        SCOPED_TRACE(headers);
        const auto response = get_data(served, headers);
        ASSERT_TRUE(response);
        EXPECT_FALSE(response->has_header("content-encoding"));
        EXPECT_EQ(response->body, plain->body);
    }
}

TEST(ListingCoding, AcceptEncodingValuesThatTakeGzip) {
    struct Case {
        std::string_view values;
        bool gzip;
    };
    const Case cases[] = {
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"deflate, gzip", true},
        {"gzip;q=0.5, identity;q=1", true},
        {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
        {"*", true},
        {"deflate,gzip;q=0", false},
        {"gzip;q=0.0", false},
        {"*;q=0.5, gzip;q=0", false},
        {"identity", false},
        {"", false},
        {",,;", false},
        {"gzip-ish", false},
    };
    for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.values), c.gzip) << c.values;
}

TEST(ListingCoding, AFailedListingIsTheFailureReplyInEitherCoding) {
    ServedFolder served;
    auto db = make_catalogue(served.folder());
    insert_rows(db, 5000);
    ASSERT_TRUE(db.execute_batch("INSERT INTO files (id, image_path, created_at) VALUES ('blob', x'00ff', '1999-01-01')")
                    .ok());
    LogCapture log;
    for (const auto headers : {"", "accept-encoding: gzip\r\n"}) {
        SCOPED_TRACE(headers);
        const auto response = get_data(served, headers);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200u);
        EXPECT_FALSE(response->has_header("content-encoding"));
        EXPECT_EQ(response->body, R"({"code":1007,"error":"Failed to fetch data"})");
    }
}

// A writer replaces one pair of items by the next, each step in one
// transaction, while listings in both codings are encoded: a body that holds
// one item of a pair without the other mixes two states of the catalogue.
// The pair sorts first and last, so each listing spans every write made while
// it runs. The catalogue keeps its size, so a listing takes as long however
// fast the writer goes and however busy the machine is.
TEST(ListingCoding, AListingEncodedWhileRowsAreWrittenShowsOneState) {
    ServedFolder served;
    auto db = make_catalogue(served.folder());
    insert_rows(db, 20000);
    ASSERT_TRUE(db.execute_batch("INSERT INTO files (id, created_at) VALUES ('a0', '2030-01-01');"
                                 "INSERT INTO files (id, created_at) VALUES ('b0', '2000-01-01');")
                    .ok());

    std::atomic<bool> stop = false;
    std::atomic<int> pairs_written = 0;
    std::atomic<bool> writes_failed = false;
    std::thread writer([&] {
        auto connection = catalogue::open_conn(served.folder() / "uploads.db");
        if (!connection) {
            writes_failed = true;
            return;
        }
        for (int n = 1; !stop; ++n) {
            const std::string id = std::to_string(n);
            const std::string last = std::to_string(n - 1);
            auto written = connection->execute_batch(
                "BEGIN; DELETE FROM files WHERE id IN ('a" + last + "', 'b" + last + "');"
                "INSERT INTO files (id, created_at) VALUES ('a" + id + "', '2030-01-01');"
                "INSERT INTO files (id, created_at) VALUES ('b" + id + "', '2000-01-01'); COMMIT;");
            if (!written) {
                writes_failed = true;
                return;
            }
            ++pairs_written;
        }
    });

    std::set<std::set<std::string>> pairs_seen;
    int pairs_before = 0;
    for (int listing = 0; listing < 8 && !writes_failed; ++listing) {
        // Each listing after a change of the catalogue, so that none is
        // answered from the body of the last.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pairs_written.load() == pairs_before && !writes_failed && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pairs_before = pairs_written.load();
        const auto response = get_data(served, listing % 2 ? "accept-encoding: gzip\r\n" : "");
        const auto body = !response                ? std::nullopt
                          : listing % 2            ? gunzip(response->body)
                                                   : std::optional<std::string>(response->body);
        if (!body) {
            ADD_FAILURE() << "listing " << listing << " unreadable";
            break;
        }
        const auto parsed = nlohmann::json::parse(*body, nullptr, false);  // no exception past the writer
        if (parsed.is_discarded()) {
            ADD_FAILURE() << "listing " << listing << " is not JSON";
            break;
        }
        std::set<std::string> a_ids, b_ids;
        for (const auto& record : parsed["fileList"]) {
            const auto id = record["Id"].get<std::string>();
            if (id[0] == 'a') a_ids.insert(id.substr(1));
            if (id[0] == 'b') b_ids.insert(id.substr(1));
        }
        EXPECT_EQ(a_ids.size(), 1u) << "listing " << listing;
        EXPECT_EQ(a_ids, b_ids) << "listing " << listing;
        pairs_seen.insert(a_ids);
    }
    stop = true;
    writer.join();
    EXPECT_FALSE(writes_failed);
    // The writer did change the catalogue between listings.
    EXPECT_GT(pairs_seen.size(), 1u);
}

}  // namespace
}  // namespace vantrel::http_api::test

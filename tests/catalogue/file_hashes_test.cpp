/*
 * Checks the table of file hashes, keyed by a file's place relative to the backup folder, and the
 * text form of an item note. The hash tests share a fixture with an open catalogue and follow a
 * file's row as the file is moved or its folder is cleared. The note test needs no database: it
 * encodes a note, decodes it again and then feeds the decoder texts it has to refuse.
 */
#include "catalogue/file_hashes.h"

#include <gtest/gtest.h>

#include "catalogue/database.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

using testing::TempDir;

class FileHashes : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body, so the tests can use
    // connection_ without checking it.
    void SetUp() override {
        auto opened = open_conn(dir_ / "uploads.db");
        ASSERT_TRUE(opened.ok());
        connection_.emplace(std::move(*opened));
        ASSERT_TRUE(create_tables(*connection_).ok());
    }
    // Builds a row in which only the place and the hash differ between tests. The hash is one
    // character repeated 64 times, the length of a SHA-256 in hex, so rows are easy to tell apart.
    FileHash hash(std::string place, char digit) {
        return FileHash{std::move(place), std::string(64, digit), 10, "id-1", HashCheck::recorded, std::nullopt};
    }
    // Declared before the connection so that it is destroyed after it: members go in reverse
    // order, and the database is closed while its folder still exists.
    TempDir dir_;
    std::optional<Connection> connection_;
};

TEST_F(FileHashes, AMovedRowReplacesTheRowAtItsNewPlaceAndAMissingOneForgetsIt) {
    ASSERT_TRUE(record_file_hash(*connection_, hash("staging/a/img_x.jpg", 'a')).ok());
    ASSERT_TRUE(record_file_hash(*connection_, hash("origin/2024-03/x.jpg", 'b')).ok());
    // The target place already has a row with hash b. The move must overwrite it with hash a
    // instead of failing on the duplicate place.
    ASSERT_TRUE(move_file_hash(*connection_, "staging/a/img_x.jpg", "origin/2024-03/x.jpg").ok());
    auto moved = read_file_hash(*connection_, "origin/2024-03/x.jpg");
    ASSERT_TRUE(moved.ok() && moved->has_value());
    EXPECT_EQ((*moved)->sha256, std::string(64, 'a'));
    EXPECT_FALSE(read_file_hash(*connection_, "staging/a/img_x.jpg")->has_value());

    // A file that arrived without a hash leaves no stale hash at its new place.
    ASSERT_TRUE(move_file_hash(*connection_, "staging/b/img_x.jpg", "origin/2024-03/x.jpg").ok());
    EXPECT_FALSE(read_file_hash(*connection_, "origin/2024-03/x.jpg")->has_value());
}

TEST_F(FileHashes, ForgettingUnderAPrefixTakesThePrefixLiterally) {
    for (const auto* place : {"staging/a/img_1.jpg", "staging/b/cmp_1.jpg", "stagingX/1.jpg", "origin/staging/1.jpg"}) {
        ASSERT_TRUE(record_file_hash(*connection_, hash(place, 'c')).ok());
    }
    // In an SQL LIKE pattern "_" and "%" are wildcards, so the prefix "s_%/" would match both this
    // place and "stagingX/1.jpg". Both must survive, since neither starts with those exact
    // characters.
    ASSERT_TRUE(record_file_hash(*connection_, hash("st%/x.jpg", 'c')).ok());
    ASSERT_TRUE(forget_file_hashes_under(*connection_, "staging/").ok());
    ASSERT_TRUE(forget_file_hashes_under(*connection_, "s_%/").ok());
    auto rows = list_file_hashes(*connection_);
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> places;
    for (const auto& row : *rows) places.push_back(row.place);
    // Also fixes the listing order: sorted by place and not by insertion, with "%" before letters.
    EXPECT_EQ(places, (std::vector<std::string>{"origin/staging/1.jpg", "st%/x.jpg", "stagingX/1.jpg"}));
}

TEST(ItemNote, ComesBackWholeAndRefusesWhatIsNotOne) {
    const ItemNote note{std::string(64, 'e'), 1234, "A1B2/L0/001", "vid", "3", "4.5", "2024-03-01T10:00:00Z"};
    auto decoded = decode_item_note(encode_item_note(note));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->sha256, note.sha256);
    EXPECT_EQ(decoded->size, note.size);
    EXPECT_EQ(decoded->id, note.id);
    EXPECT_EQ(decoded->part, note.part);
    EXPECT_EQ(decoded->origin_type, note.origin_type);
    EXPECT_EQ(decoded->video_time, note.video_time);
    EXPECT_EQ(decoded->file_date, note.file_date);
    // Each text fails for a different reason: no JSON at all, an array instead of an object, a
    // hash that is too short, a negative size and an empty id.
    for (const auto* text : {"", "[]", R"({"sha256":"x","size":1,"id":"a"})",
                             R"({"sha256":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","size":-1,"id":"a"})",
                             R"({"sha256":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","size":1,"id":""})"}) {
        EXPECT_FALSE(decode_item_note(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace vantrel::catalogue

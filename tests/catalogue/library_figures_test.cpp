/*
 * Checks the figures of a library folder: items by kind, bytes, and the newest items. A count
 * reads them from the catalogue and the file sizes; a tally adopts that result and then keeps it
 * current by recording commits, without counting again. Both carry the folder they belong to,
 * which decides whether a commit or a finished count is applied. The fixture's five rows give
 * known sums, so each test can compare exact numbers before and after a commit, during a count and
 * after a folder switch.
 */
#include "catalogue/library_figures.h"

#include <gtest/gtest.h>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "support/catalogue_fixture.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

namespace fs = std::filesystem;
using testing::FileRow;
using testing::TempDir;

// Keeps the order of the items, so one comparison checks both which items are listed and how they
// are sorted.
std::vector<std::string> ids_of(const std::vector<LibraryItem>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.id);
    return ids;
}

// Sets the time directly in the table, so the order of the newest items does not depend on when
// the test runs. The id and the time are joined into the SQL as they are and must not contain a
// quote. A failed assertion leaves only this helper; the caller goes on.
void set_backed_up_at(const fs::path& folder, const std::string& id, const std::string& utc_text) {
    auto connection = open_conn(catalogue_path(folder));
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection
                    ->execute_batch("UPDATE files SET updated_at = '" + utc_text + "' WHERE id = '" + id + "'")
                    .ok());
}

// A library of every kind: sizes are the files' lengths, a missing file
// counts nothing, and a record without month folder keeps its files flat.
class LibraryCountTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_file(folder() / "origin/2024-03/a.jpg", std::string(100, 'a'));
        testing::write_file(folder() / "compressed/2024-03/a_small.jpg", std::string(10, 'a'));
        testing::write_file(folder() / "origin/2024-04/b.mov", std::string(1000, 'b'));
        testing::write_file(folder() / "compressed/2024-04/b_small.jpg", std::string(20, 'b'));
        testing::write_file(folder() / "origin/2024-05/c.heic", std::string(300, 'c'));
        testing::write_file(folder() / "origin/2024-05/c.mov", std::string(700, 'c'));
        testing::write_file(folder() / "compressed/2024-05/c_small.jpg", std::string(30, 'c'));
        testing::write_file(folder() / "origin/d.png", std::string(5, 'd'));
        // The order of the rows matters: D is inserted before E, and their equal times leave that
        // order to decide which is newer.
        testing::insert_rows(catalogue_path(folder()),
                             {FileRow{.id = "A", .origin_type = "1", .image_path = "a.jpg", .compressed = "a_small.jpg",
                                      .subdir = "2024-03"},
                              FileRow{.id = "B", .origin_type = "2", .video_path = "b.mov", .compressed = "b_small.jpg",
                                      .subdir = "2024-04"},
                              FileRow{.id = "C", .origin_type = "3", .image_path = "c.heic", .video_path = "c.mov",
                                      .compressed = "c_small.jpg", .subdir = "2024-05"},
                              FileRow{.id = "D", .origin_type = "-1", .image_path = "d.png"},
                              FileRow{.id = "E", .origin_type = "1", .image_path = "gone.jpg", .subdir = "2024-03"}});
        set_backed_up_at(folder(), "A", "2026-12-01 10:00:00");
        set_backed_up_at(folder(), "B", "2026-12-03 10:00:00");
        set_backed_up_at(folder(), "C", "2026-12-02 10:00:00");
        set_backed_up_at(folder(), "D", "2026-11-01 10:00:00");
        set_backed_up_at(folder(), "E", "2026-11-01 10:00:00");
    }
    fs::path folder() const { return dir_.path(); }
    TempDir dir_;
};

TEST_F(LibraryCountTest, CountsItemsByKindTheirBytesAndTheNewest) {
    auto count = count_library(folder());
    ASSERT_TRUE(count.ok()) << count.error().message;
    const auto& figures = count->figures;
    EXPECT_EQ(figures.items, 5u);
    // A and E. E counts as an item although its picture is missing; it just adds no bytes.
    EXPECT_EQ(figures.photos, 2u);
    EXPECT_EQ(figures.videos, 1u);
    EXPECT_EQ(figures.live_photos, 1u);
    EXPECT_EQ(figures.other_items, 1u);
    // A is 100 + 10, B 1000 + 20, C 300 + 700 + 30 and D 5, 2165 in all; previews count along with
    // originals.
    EXPECT_EQ(figures.total_bytes, 110u + 1020u + 1030u + 5u);
    EXPECT_EQ(figures.newest_at, 1796292000);  // 2026-12-03 10:00:00 UTC
    // D and E share a second: the later row is the newer.
    EXPECT_EQ(ids_of(figures.newest), (std::vector<std::string>{"B", "C", "A", "E", "D"}));
    // The preview path starts at the month folder, without "compressed/" in front.
    EXPECT_EQ(figures.newest[0].preview, "2024-04/b_small.jpg");
    EXPECT_EQ(figures.newest[0].kind, ItemKind::video);
    // The fourth is E, whose row names no preview.
    EXPECT_EQ(figures.newest[3].preview, std::nullopt);
}

TEST_F(LibraryCountTest, ACommitReplacesTheItemsEarlierFiguresAndOnlyInItsOwnFolder) {
    auto count = count_library(folder());
    ASSERT_TRUE(count.ok());
    LibraryTally tally;
    // A finished count is taken over even though no begin_count came before it.
    tally.adopt(std::move(*count));
    // A copy, so the commits below do not change the figures they are compared with.
    const auto before = *tally.figures();

    // A re-commit of A as a live photo: A's 110 bytes go, the new 60 come.
    tally.record(folder(), {"A", ItemKind::live_photo, "2026-12/a2_small.jpg", 60, 1797000000});
    tally.record(folder(), {"F", ItemKind::photo, "2026-12/f_small.jpg", 7, 1797000001});
    // The folder differs, so G must leave no trace; its million bytes would stand out in the
    // total.
    tally.record(folder() / "elsewhere", {"G", ItemKind::photo, std::nullopt, 1'000'000, 1797000002});

    const auto after = *tally.figures();
    EXPECT_GT(after.revision, before.revision);
    EXPECT_EQ(after.items, 6u);
    EXPECT_EQ(after.photos, 2u);  // E and F
    EXPECT_EQ(after.live_photos, 2u);
    // 2165 - 110 + 60 + 7 gives 2122. Adding A's new bytes without taking off the old ones would
    // count the item twice.
    EXPECT_EQ(after.total_bytes, before.total_bytes - 110 + 60 + 7);
    EXPECT_EQ(after.newest_at, 1797000001);
    // A moves to its new time instead of being listed a second time, and F, one second later, goes
    // before it.
    EXPECT_EQ(ids_of(after.newest), (std::vector<std::string>{"F", "A", "B", "C", "E", "D"}));
}

// Commits made while the folder is counted are applied to what the count
// found, whether or not it read them; a count overtaken by a folder switch
// is dropped.
TEST_F(LibraryCountTest, CommitsDuringTheCountAreAppliedToItAndAStaleCountIsDropped) {
    LibraryTally tally;
    tally.begin_count(folder());
    EXPECT_FALSE(tally.figures().has_value()) << "no figures while counting";
    // These commits reach the tally alone, not the catalogue on disk, so the count below finds A
    // with its old 110 bytes and no F. The tally has to hold both until adopt applies them.
    tally.record(folder(), {"A", ItemKind::live_photo, std::nullopt, 60, 1797000000});
    tally.record(folder(), {"F", ItemKind::photo, std::nullopt, 7, 1797000001});
    auto count = count_library(folder());
    ASSERT_TRUE(count.ok());
    const auto counted_bytes = count->figures.total_bytes;
    tally.adopt(std::move(*count));
    ASSERT_TRUE(tally.figures().has_value());
    EXPECT_EQ(tally.figures()->items, 6u);
    EXPECT_EQ(tally.figures()->total_bytes, counted_bytes - 110 + 60 + 7);
    EXPECT_EQ(ids_of(tally.figures()->newest).front(), "F");

    // A switch to another folder began before the count of this one ended.
    tally.begin_count(folder() / "other");
    auto late = count_library(folder());
    ASSERT_TRUE(late.ok());
    tally.adopt(std::move(*late));
    EXPECT_FALSE(tally.figures().has_value());
    // Giving up the count does not bring back the figures of the folder shown before.
    tally.abandon_count(folder() / "other");
    EXPECT_FALSE(tally.figures().has_value());
}

TEST(LibraryTally, KeepsTheEightNewestAndHasNoFiguresUntilCounted) {
    TempDir dir;
    LibraryTally tally;
    EXPECT_FALSE(tally.figures().has_value());
    // Inserting no rows still leaves a catalogue that can be read, so zero items is a valid count
    // and not an error.
    testing::insert_rows(catalogue_path(dir.path()), {});
    auto empty = count_library(dir.path());
    ASSERT_TRUE(empty.ok()) << empty.error().message;
    tally.adopt(std::move(*empty));
    ASSERT_TRUE(tally.figures().has_value());
    EXPECT_EQ(tally.figures()->items, 0u);
    EXPECT_EQ(tally.figures()->newest_at, std::nullopt);

    // Times run from 100 to 111, so i11 is the newest. The list stops after eight, at i4, while
    // the item count goes on to 12.
    for (int i = 0; i < 12; ++i) tally.record(dir.path(), {"i" + std::to_string(i), ItemKind::photo, {}, 1, 100 + i});
    const auto figures = *tally.figures();
    EXPECT_EQ(figures.items, 12u);
    EXPECT_EQ(ids_of(figures.newest),
              (std::vector<std::string>{"i11", "i10", "i9", "i8", "i7", "i6", "i5", "i4"}));
}

TEST(LibraryCount, FailsWhenTheCatalogueCannotBeRead) {
    TempDir dir;
    // The bytes lack the header SQLite requires, so the count must report an error rather than an
    // empty library.
    testing::write_file(dir / "uploads.db", std::string(4096, 'x'));
    EXPECT_FALSE(count_library(dir.path()).ok());
}

}  // namespace
}  // namespace vantrel::catalogue

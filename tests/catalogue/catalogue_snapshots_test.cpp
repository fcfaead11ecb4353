/*
 * Checks how catalogue snapshots are named, taken when due, thinned to the newest seven and chosen
 * for use. The time is an argument of the calls, so the tests move through days by adding to one
 * fixed start instead of waiting. Each test that writes files works in its own temporary folder,
 * where the snapshots are copies of a small catalogue made by the fixture.
 */
#include "catalogue/catalogue_snapshots.h"

#include <gtest/gtest.h>

#include <fstream>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "support/catalogue_fixture.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::int64_t day = 86400;
constexpr std::int64_t start = 1767225600;  // 2026-01-01T00:00:00Z

std::vector<std::string> snapshot_names(const fs::path& folder) {
    std::vector<std::string> names;
    // Keeps the order of the listing, which lets a test check newest first as well as the names.
    for (const auto& snapshot : list_catalogue_snapshots(folder)) names.push_back(snapshot.path.filename().string());
    return names;
}

TEST(CatalogueSnapshots, NamesTellTheirTimeInUtc) {
    // 9 h, 15 min and 7 s are 33307 seconds past midnight, hence 091507 in the name.
    EXPECT_EQ(snapshot_name(start + 9 * 3600 + 15 * 60 + 7), "uploads-20260101T091507Z.db");
    EXPECT_EQ(snapshot_time_of("uploads-20260101T091507Z.db"), start + 9 * 3600 + 15 * 60 + 7);
    // Near misses: a suffix after .db, no time at all, a date one digit short, X in place of T,
    // and a letter among the digits.
    for (const auto* other : {"uploads-20260101T091507Z.db.partial", "uploads.db", "uploads-2026010T091507Z.db",
                              "uploads-20260101X091507Z.db", "uploads-2026010aT091507Z.db"}) {
        EXPECT_FALSE(snapshot_time_of(other)) << other;
    }
}

TEST(CatalogueSnapshots, ACopyHoldsTheRowsAndTheNewestSevenAreKept) {
    TempDir dir;
    testing::insert_rows(catalogue_path(dir.path()), {{.id = "PHONE-1"}});
    std::vector<std::string> taken;
    for (std::int64_t i = 0; i < 8; ++i) {
        auto path = take_catalogue_snapshot(catalogue_path(dir.path()), dir.path(), start + i * day);
        ASSERT_TRUE(path) << path.error().message;
        taken.push_back(path->filename().string());
    }
    // Read from the back, this is taken[7] down to taken[1]; taken[0], the oldest of the eight,
    // must have been removed.
    const std::vector<std::string> newest_seven(taken.rbegin(), taken.rbegin() + 7);
    EXPECT_EQ(snapshot_names(dir.path()), newest_seven);
    EXPECT_FALSE(fs::exists(snapshot_dir(dir.path()) / taken[0]));
    // A copy opens alone: no log beside it, and read-only.
    EXPECT_EQ(testing::read_ids(snapshot_dir(dir.path()) / taken[7]), std::vector<std::string>{"PHONE-1"});
    auto copy = Connection::open_read_only(snapshot_dir(dir.path()) / taken[7], true);
    ASSERT_TRUE(copy);
    // WAL mode is recorded in the database file itself, so a copy still in that mode would answer
    // "wal" here.
    EXPECT_EQ(*copy->query_text("PRAGMA journal_mode"), "delete");
}

TEST(CatalogueSnapshots, OneIsDueADayAfterTheNewest) {
    TempDir dir;
    testing::insert_rows(catalogue_path(dir.path()), {{.id = "PHONE-1"}});
    const auto catalogue = catalogue_path(dir.path());
    auto first = take_catalogue_snapshot_if_due(catalogue, dir.path(), start);
    ASSERT_TRUE(first && *first);
    // One second short of a day, 86399, is not yet due: the call succeeds but holds no path. At
    // 86400 it is due.
    auto within = take_catalogue_snapshot_if_due(catalogue, dir.path(), start + day - 1);
    ASSERT_TRUE(within);
    EXPECT_FALSE(*within);
    auto next = take_catalogue_snapshot_if_due(catalogue, dir.path(), start + day);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(snapshot_names(dir.path()).size(), 2u);
}

TEST(CatalogueSnapshots, ASnapshotWithAGarbagePageIsPassedOverForTheNextOlder) {
    TempDir dir;
    testing::insert_numbered_rows(catalogue_path(dir.path()), 500);
    ASSERT_TRUE(take_catalogue_snapshot(catalogue_path(dir.path()), dir.path(), start));
    auto newest = take_catalogue_snapshot(catalogue_path(dir.path()), dir.path(), start + day);
    ASSERT_TRUE(newest);
    // Asked before the damage too, so that the different answer at the end can only come from the
    // garbage page.
    EXPECT_EQ(newest_usable_snapshot(dir.path()), *newest);

    std::int64_t page_size = 0;
    {
        auto copy = Connection::open_read_only(*newest, true);
        page_size = *copy->query_int64("PRAGMA page_size");
    }
    {
        // Opened for reading and writing together, since output alone would empty the file. The
        // block closes it, and so flushes it, before the snapshots are examined.
        std::fstream file(*newest, std::ios::in | std::ios::out | std::ios::binary);
        // Pages count from 1, so page 2 starts one page size into the file; page 1, with the
        // database header, stays whole.
        file.seekp(page_size);  // page 2: the table's first page
        const std::string garbage(static_cast<std::size_t>(page_size), '\x5a');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    EXPECT_EQ(newest_usable_snapshot(dir.path()), snapshot_dir(dir.path()) / snapshot_name(start));
}

TEST(CatalogueSnapshots, AFailureLeavesNothingBehind) {
    TempDir dir;
    // A catalogue that is no database: the copy fails once begun.
    testing::write_file(catalogue_path(dir.path()), std::string(4096, 'x'));
    auto taken = take_catalogue_snapshot(catalogue_path(dir.path()), dir.path(), start);
    EXPECT_FALSE(taken);
    // is_empty throws for a missing path, so the snapshot folder must exist and hold no partial
    // copy.
    EXPECT_TRUE(fs::is_empty(snapshot_dir(dir.path())));
    EXPECT_FALSE(newest_usable_snapshot(dir.path()));
}

}  // namespace
}  // namespace vantrel::catalogue

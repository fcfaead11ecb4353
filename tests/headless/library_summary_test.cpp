/*
 * Checks the wording of the library's summary line and how reports of new commits are spaced out.
 * The first two tests compare texts for given figures. The last takes one LibraryReport through a
 * chain of polls with made-up times, so it never sleeps, and each poll's result depends on those
 * before it.
 */
#include "headless/library_summary.h"

#include <gtest/gtest.h>

namespace vantrel::headless {
namespace {

using catalogue::LibraryFigures;
using Clock = LibraryReport::Clock;

TEST(LibrarySummary, ByteSizesInTheirLargestWholeUnit) {
    // 1048524 bytes are 1023.949 KB and still round to 1023.9. 1048575 would round to 1024.0 KB,
    // so it moves up to the next unit.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},
        {1536, "1.5 KB"},     {1048524, "1023.9 KB"},  {1048575, "1.0 MB"},
        {41'446'522'470ULL, "38.6 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_size_text(bytes), text) << bytes;
}

TEST(LibrarySummary, TheLineAtStart) {
    LibraryFigures figures;
    EXPECT_EQ(library_line(figures), "library: empty");
    figures.items = 5;
    figures.photos = 1;
    figures.videos = 2;
    figures.live_photos = 1;
    figures.other_items = 1;
    figures.total_bytes = 3 * 1024 * 1024;
    figures.newest_at = 1796292000;
    EXPECT_EQ(library_line(figures),
              "library: 5 items (1 photo, 2 videos, 1 live photo, 1 other), 3.0 MB, last backup 2026-12-03 10:00:00 UTC");
}

// The figures once counted, then commits: those that come faster than the
// interval are counted into one line.
TEST(LibrarySummary, AtMostOneLinePerIntervalAndNoCommitLeftUntold) {
    LibraryFigures figures;
    // The first figures only set the starting point: these four revisions are not reported as
    // backed up.
    figures.revision = 4;
    const Clock::time_point start{};
    LibraryReport summaries(std::chrono::seconds(5));
    EXPECT_EQ(summaries.poll(std::nullopt, start), std::nullopt) << "still counting";
    EXPECT_EQ(summaries.poll(figures, start), "library: empty");
    EXPECT_EQ(summaries.poll(figures, start), std::nullopt) << "nothing committed yet";

    figures.revision = 5;
    figures.items = 1;
    figures.photos = 1;
    figures.newest.push_back({"A1", catalogue::ItemKind::photo, std::nullopt, 10, 1796292000});
    figures.newest_at = 1796292000;
    figures.total_bytes = 10;
    // The opening line does not hold this one back, though only one second has passed.
    const auto first = summaries.poll(figures, start + std::chrono::seconds(1));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, "backed up 1 item (latest A1); library: 1 item (1 photo, 0 videos, 0 live photos), 10 B, "
                      "last backup 2026-12-03 10:00:00 UTC");

    // Only the revision moves, from 5 to 8, while items stays at 1: the "3 items" below are
    // counted from revisions.
    figures.revision = 8;
    EXPECT_EQ(summaries.poll(figures, start + std::chrono::seconds(3)), std::nullopt) << "too soon";
    // Exactly five seconds after the last report at 1 s, which is enough; the poll at 3 s was only
    // two seconds after it.
    const auto second = summaries.poll(figures, start + std::chrono::seconds(6));
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->starts_with("backed up 3 items (latest A1); ")) << *second;
    EXPECT_EQ(summaries.poll(figures, start + std::chrono::seconds(60)), std::nullopt) << "told already";
}

}  // namespace
}  // namespace vantrel::headless

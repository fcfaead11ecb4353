/*
 * Checks how a file date given as text becomes a year-month folder name, with the current time as
 * fallback, and which file names count as side files.
 */
#include "catalogue/layout.h"

#include <gtest/gtest.h>

namespace vantrel::catalogue {
namespace {

TEST(DateSubdir, NamesTheUtcMonthOfTheFileDate) {
    // Supplies 2024-06 wherever the date gives no usable month. "-1" is a valid signed number, but
    // a negative date falls back as well.
    const std::int64_t now = 1'718'000'000;  // 2024-06-10
    const struct {
        std::optional<std::string> file_date;
        std::string_view subdir;
    } cases[] = {
        {"1700000000", "2023-11"},
        {"0", "1970-01"},
        {"951868799", "2000-02"},  // last second of February 2000
        {"951868800", "2000-03"},
        {"+1700000000", "2023-11"},
        {"253402300800", "10000-01"},  // first second of the year 10000
        {"-1", "2024-06"},
        {"", "2024-06"},
        {"17e8", "2024-06"},
        {" 1700000000", "2024-06"},
        {"99999999999999999999", "2024-06"},  // overflows 64 bits
        {std::nullopt, "2024-06"},
    };
    for (const auto& c : cases) EXPECT_EQ(date_subdir(c.file_date, now), c.subdir) << c.file_date.value_or("<absent>");
}

TEST(DateSubdir, ParsesTheWholeSigned64BitRange) {
    EXPECT_EQ(parse_signed_seconds("9223372036854775807"), INT64_MAX);
    // The minimum's magnitude is one more than the maximum, so digits gathered as a positive value
    // and negated afterwards would not fit.
    EXPECT_EQ(parse_signed_seconds("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_signed_seconds("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parse_signed_seconds("+"), std::nullopt);
    EXPECT_EQ(year_month_of(INT64_MAX), "292277026596-12");
}

TEST(IsSkipFile, MatchesOnlyTheSideFiles) {
    for (std::string_view name : {"._x", "._", "._IMG_0001.JPG", "DESKTOP.INI", "desktop.ini", "thumbs.DB", "Thumbs.db"}) {
        EXPECT_TRUE(is_skip_file(name)) << name;
    }
    // The "._" must open the name, and the two whole names match regardless of case but not with a
    // suffix, prefix or trailing space.
    for (std::string_view name : {".", "_.x", ".DS_Store", "desktop.ini.txt", "xthumbs.db", "thumbs.db ", "", "_"}) {
        EXPECT_FALSE(is_skip_file(name)) << name;
    }
}

}  // namespace
}  // namespace vantrel::catalogue

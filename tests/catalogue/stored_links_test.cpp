// Symbolic links among the stored files count as absent in every pass that
// reads them: the start-up listing, the rebuild, the consistency check and
// the library count. Each is logged once per pass and counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "catalogue/consistency.h"
#include "catalogue/layout.h"
#include "catalogue/library_figures.h"
#include "catalogue/rebuild.h"
#include "catalogue/stored_file_listing.h"
#include "support/catalogue_fixture.h"
#include "support/log_capture.h"
#include "support/planted_links.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

namespace fs = std::filesystem;
using testing::PlantedLink;


// The parameter is an index into the planted link cases. SetUp lays out one real item and plants
// that case's links beside it; a test then runs one pass and looks at its result and its log.
class StoredLinks : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        const auto all = testing::planted_link_cases(dir_ / "outside");
        link_ = all.at(GetParam());
        // The outside folder is a sibling of the backup folder, so a link into it leads out of the
        // library.
        testing::lay_out_beside_links(backup(), dir_ / "outside");
        testing::plant(backup(), link_);
    }
    fs::path backup() const { return dir_ / "backup"; }
    fs::path catalogue() const { return catalogue_path(backup()); }
    // The log is captured from the fixture's construction on, so the count covers the whole test:
    // a test that ran two warning passes would find two lines for a link and fail.
    void expect_each_link_warned_once() const {
        for (const auto& path : link_.links) {
            EXPECT_EQ(log_.count_containing(testing::link_warning(backup() / path, link_.target)), 1u) << path;
        }
    }
    void expect_links_kept() const {
        // is_symlink looks at the link itself, so a link replaced by a copy of its target fails
        // here too.
        for (const auto& path : link_.links) EXPECT_TRUE(fs::is_symlink(backup() / path)) << path;
    }

    testing::TempDir dir_;
    PlantedLink link_;
    testing::LogCapture log_;
};

TEST_P(StoredLinks, TheListingLeavesThemOutAndCountsThem) {
    StoredFileListings listings(backup());
    EXPECT_EQ(testing::listed_files(listings.origin()), (std::vector<std::string>{"2024-03/a.jpg"}));
    EXPECT_EQ(testing::listed_files(listings.compressed()), (std::vector<std::string>{"2024-03/a.jpg"}));
    EXPECT_EQ(listings.origin().stored_file_count(), 1u);
    // The planted row names the links as its files. Its subdir, image_path and compressed are
    // dereferenced unchecked, so a new case must set all three.
    const auto& row = link_.row;
    EXPECT_FALSE(listings.origin().is_present(*row.subdir, *row.image_path));
    EXPECT_FALSE(listings.compressed().is_present(*row.subdir, *row.compressed));
    // Comes after the is_present calls, so those lookups must not warn about a link again.
    expect_each_link_warned_once();
}

TEST_P(StoredLinks, TheRebuildMakesNoItemOfThem) {
    ASSERT_TRUE(rebuild_from_filesystem(catalogue(), backup()));
    const auto rows = testing::read_rows(catalogue());
    ASSERT_EQ(rows.size(), 1u);
    // The real item's Id is the stem of a.jpg.
    EXPECT_EQ(rows[0].id, "a");
    EXPECT_EQ(rows[0].subdir, "2024-03");
    EXPECT_EQ(rows[0].compressed, "a.jpg");
    EXPECT_TRUE(log_.has("INFO", "vantrel_lib::server", "文件系统扫描: origin 共 1 个文件, 唯一 hash 1 个"));
    EXPECT_TRUE(log_.has("WARN", "vantrel_lib::server", "文件系统重建：符号链接 2 个，按缺失处理"));
    expect_each_link_warned_once();
    expect_links_kept();
}

// A row whose file is a link is a row whose file is missing: it goes, so
// that the phone sends the item again and the folder holds its bytes; the
// link itself stays.
TEST_P(StoredLinks, TheConsistencyCheckTreatsARowOfALinkAsIncomplete) {
    // Both rows are in the catalogue beforehand, so finding just "a" afterwards shows that the
    // check removed the link's row.
    testing::insert_rows(catalogue(), {testing::real_item_row(), link_.row});
    StoredFileListings listings(backup());
    check_file_list(catalogue(), listings);
    EXPECT_EQ(testing::read_ids(catalogue()), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(log_.has("WARN", "vantrel_lib::consistency", "数据一致性检查：符号链接 2 个，按缺失处理"));
    expect_each_link_warned_once();
    expect_links_kept();
}

TEST_P(StoredLinks, TheLibraryCountCountsNothingBehindThem) {
    testing::insert_rows(catalogue(), {testing::real_item_row(), link_.row});
    const auto count = count_library(backup());
    ASSERT_TRUE(count.ok());
    // The link's row is in the catalogue as well, yet the total must equal the real item's bytes:
    // following a link would add its target's size.
    EXPECT_EQ(count->figures.total_bytes, testing::real_item_bytes);
    EXPECT_TRUE(log_.has("WARN", "vantrel_lib", "图库统计：符号链接 2 个，按缺失处理"));
    expect_each_link_warned_once();
}

std::string case_name(const ::testing::TestParamInfo<std::size_t>& param) {
    // Indexed like planted_link_cases, so the order must match. A further case needs a name here,
    // or at() throws, and a higher end in the Range below.
    static const std::array<std::string, 4> names = {"FileOutside", "MonthFolderOutside", "FileInside",
                                                     "MonthFolderInside"};
    return names.at(param.param);
}

// Range leaves out its end, giving indexes 0 to 3; a fifth planted case would go untested until
// the end is raised.
INSTANTIATE_TEST_SUITE_P(Cases, StoredLinks, ::testing::Range<std::size_t>(0, 4), case_name);

}  // namespace
}  // namespace vantrel::catalogue

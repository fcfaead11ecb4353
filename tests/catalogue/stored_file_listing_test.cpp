#include "catalogue/stored_file_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "support/catalogue_fixture.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;


TEST(StoredFileListing, ListsFilesOneLevelInsideMonthFoldersAndNoLinks) {
    TempDir dir;
    testing::lay_out_files(dir.path(), {"origin/2023-11/a.jpg", "origin/2023-11/._a.jpg", "origin/2023-11/desktop.ini",
                                        "origin/2023-11/.DS_Store", "origin/2023-11/deeper/b.jpg", "origin/top.jpg",
                                        "elsewhere/linked.jpg", "elsewhere/month/c.jpg"});
    fs::create_symlink(dir / "elsewhere/linked.jpg", dir / "origin/2023-11/link.jpg");
    fs::create_symlink(dir / "elsewhere/nothing.jpg", dir / "origin/2023-11/dangling.jpg");
    fs::create_symlink(dir / "elsewhere/month", dir / "origin/2024-01");
    fs::create_directories(dir / "origin/2023-12/empty");

    StoredFileListings listings(dir.path());
    auto& listing = listings.origin();
    EXPECT_EQ(testing::listed_files(listing),
              (std::vector<std::string>{"2023-11/.DS_Store", "2023-11/._a.jpg", "2023-11/a.jpg", "2023-11/desktop.ini"}));
    // Side files are listed but are no items' files.
    EXPECT_EQ(listing.stored_file_count(), 2u);
    EXPECT_EQ(listing.link_count(), 3u);
    EXPECT_TRUE(listing.is_present("", "top.jpg"));
    EXPECT_FALSE(listing.is_present("2023-11", "link.jpg"));
    EXPECT_FALSE(listing.is_present("2024-01", "c.jpg"));
    EXPECT_FALSE(listing.is_present("2023-11", "dangling.jpg"));
    EXPECT_FALSE(listing.is_present("2023-11", "deeper"));
    EXPECT_TRUE(listing.is_present("2023-11", "deeper/b.jpg"));
    EXPECT_FALSE(listing.is_present("2023-13", "a.jpg"));
}

TEST(StoredFileListing, AMissingKindDirectoryListsNothingAndFindsWhatAppearsLater) {
    TempDir dir;
    StoredFileListing listing(dir / "origin");
    listing.list();
    EXPECT_TRUE(testing::listed_files(listing).empty());
    EXPECT_EQ(listing.stored_file_count(), 0u);
    testing::lay_out_files(dir.path(), {"origin/2023-11/a.jpg"});
    EXPECT_TRUE(listing.is_present("2023-11", "a.jpg"));
}

// A month folder's time put back to an hour ago, as for a folder that was
// last changed long before the start.
void settle(const fs::path& folder) {
    testing::set_modification_time(folder, static_cast<std::int64_t>(std::time(nullptr)) - 3600);
}

// The listing is a snapshot taken while the catalogue is verified; files
// moved in or out afterwards (a commit finished at the start) must still be
// seen as they are when the records are checked.
TEST(StoredFileListing, AnswersForTheMonthFolderAsItIsWhenAsked) {
    struct Case {
        const char* name;
        bool settled;                      // the folder's last change lies well before the listing
        bool remove_a;                     // a.jpg removed after the listing
        bool add_b;                        // b.jpg added after the listing
        bool restore_time;                 // the folder's time put back to what the listing saw
        bool a_present;
        bool b_present;
    };
    const Case cases[] = {
        {"unchanged settled folder", true, false, false, false, true, false},
        {"file added to a settled folder", true, false, true, false, true, true},
        {"file removed from a settled folder", true, true, false, false, false, false},
        {"recent folder changed within the same time", false, true, true, true, false, true},
        // Only a folder whose time was turned back by hand fools the snapshot
        // (a name it does not show is still looked up on the disk).
        {"settled folder changed and its time turned back", true, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testing::lay_out_files(dir.path(), {"origin/2023-11/a.jpg"});
        const auto month = dir / "origin/2023-11";
        if (c.settled) settle(month);
        const auto listed_time = fs::last_write_time(month);

        StoredFileListing listing(dir / "origin");
        listing.list();
        if (c.remove_a) fs::remove(month / "a.jpg");
        if (c.add_b) testing::lay_out_files(dir.path(), {"origin/2023-11/b.jpg"});
        if (c.restore_time) fs::last_write_time(month, listed_time);

        EXPECT_EQ(listing.is_present("2023-11", "a.jpg"), c.a_present);
        EXPECT_EQ(listing.is_present("2023-11", "b.jpg"), c.b_present);
    }
}

TEST(StoredFileListing, AMonthFolderReplacedSinceTheListingIsListedAgain) {
    TempDir dir;
    testing::lay_out_files(dir.path(), {"origin/2023-11/a.jpg", "elsewhere/b.jpg"});
    settle(dir / "origin/2023-11");
    StoredFileListing listing(dir / "origin");
    listing.list();

    fs::rename(dir / "origin/2023-11", dir / "old");
    fs::rename(dir / "elsewhere", dir / "origin/2023-11");
    settle(dir / "origin/2023-11");
    EXPECT_FALSE(listing.is_present("2023-11", "a.jpg"));
    EXPECT_TRUE(listing.is_present("2023-11", "b.jpg"));
}

}  // namespace
}  // namespace vantrel::catalogue

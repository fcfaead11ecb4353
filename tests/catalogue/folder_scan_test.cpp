/*
 * Checks the two directory walkers, one for regular files and one for subdirectories. Both look at
 * a single level below a root, pass bare names to a callback and hand symbolic links to a second
 * callback instead of following them. The tests collect what each callback receives and compare it
 * with a small tree built for the purpose.
 */
#include "catalogue/folder_scan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/catalogue_fixture.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FolderScan, ListsRegularFilesAndSubdirectoriesAndReportsLinksUnfollowed) {
    TempDir dir;
    testing::lay_out_files(dir.path(), {"origin/2023-11/a.jpg", "origin/2023-11/deeper/b.jpg", "elsewhere/linked.jpg",
                                        "elsewhere/month/c.jpg"});
    fs::create_symlink(dir / "elsewhere/linked.jpg", dir / "origin/2023-11/link.jpg");
    fs::create_symlink(dir / "elsewhere/nothing.jpg", dir / "origin/2023-11/dangling.jpg");
    fs::create_symlink(dir / "elsewhere/month", dir / "origin/2023-11/month-link");
    // Here the month folder itself is the link, unlike the three links above, which lie inside a
    // real month folder.
    fs::create_symlink(dir / "elsewhere/month", dir / "origin/2024-01");

    std::vector<std::string> regular;
    std::vector<fs::path> links;
    const auto on_link = [&](const fs::path& link) { links.push_back(link); };
    for_each_regular_file(dir / "origin", "2023-11", [&](std::string_view name) { regular.emplace_back(name); }, on_link);
    // The order in which a directory yields its entries is unspecified, so both lists are sorted
    // before comparing.
    std::sort(regular.begin(), regular.end());
    // b.jpg is absent because the walk does not go down into "deeper", and the names come without
    // their folder.
    EXPECT_EQ(regular, (std::vector<std::string>{"a.jpg"}));
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links, (std::vector<fs::path>{dir / "origin/2023-11/dangling.jpg", dir / "origin/2023-11/link.jpg",
                                            dir / "origin/2023-11/month-link"}));

    std::vector<std::string> folders;
    links.clear();
    for_each_subdirectory(dir / "origin", "2023-11", [&](std::string_view name) { folders.emplace_back(name); }, on_link);
    EXPECT_EQ(folders, (std::vector<std::string>{"deeper"}));
    // The same three links are reported as before: the walker for folders also reports links that
    // lead to files or nowhere.
    EXPECT_EQ(links.size(), 3u);

    // A folder reached through a link is not listed; the link is reported.
    links.clear();
    bool visited = false;
    for_each_regular_file(dir / "origin", "2024-01", [&](std::string_view) { visited = true; }, on_link);
    EXPECT_FALSE(visited);
    // What is reported is the path of the link and not the folder it leads to.
    EXPECT_EQ(links, (std::vector<fs::path>{dir / "origin/2024-01"}));
}

TEST(FolderScan, AMissingDirectoryVisitsNothing) {
    TempDir dir;
    bool visited = false;
    // An empty second argument means the root itself, and the link callback may be left out. A
    // root that does not exist is treated like an empty one, without an exception.
    for_each_subdirectory(dir / "origin", "", [&](std::string_view) { visited = true; });
    for_each_regular_file(dir / "origin", "", [&](std::string_view) { visited = true; });
    EXPECT_FALSE(visited);
}

}  // namespace
}  // namespace vantrel::catalogue

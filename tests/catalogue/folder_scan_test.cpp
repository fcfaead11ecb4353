#include "catalogue/folder_scan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/catalogue_fixture.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FolderScan, VisitsFilesOneLevelInsideSubdirectoriesFollowingLinks) {
    TempDir dir;
    testing::lay_out_files(dir.path(), {"origin/2023-11/a.jpg", "origin/2023-11/._a.jpg", "origin/2023-11/desktop.ini",
                                        "origin/2023-11/.DS_Store", "origin/2023-11/deeper/b.jpg", "origin/top.jpg",
                                        "elsewhere/linked.jpg", "elsewhere/month/c.jpg"});
    fs::create_symlink(dir / "elsewhere/linked.jpg", dir / "origin/2023-11/link.jpg");
    fs::create_symlink(dir / "elsewhere/nothing.jpg", dir / "origin/2023-11/dangling.jpg");
    fs::create_symlink(dir / "elsewhere/month", dir / "origin/2024-01");
    fs::create_directories(dir / "origin/2023-12/empty");

    std::vector<std::string> seen;
    for_each_stored_file(dir / "origin", [&](const std::string& subdir, const std::string& name) {
        seen.push_back(subdir + "/" + name);
    });
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"2023-11/.DS_Store", "2023-11/a.jpg", "2023-11/link.jpg", "2024-01/c.jpg"}));

    std::vector<std::string> regular;
    for_each_regular_file(dir / "origin/2023-11", [&](std::string_view name) { regular.emplace_back(name); });
    std::sort(regular.begin(), regular.end());
    EXPECT_EQ(regular, (std::vector<std::string>{".DS_Store", "._a.jpg", "a.jpg", "desktop.ini", "link.jpg"}));
}

TEST(FolderScan, AMissingDirectoryVisitsNothing) {
    TempDir dir;
    bool visited = false;
    for_each_stored_file(dir / "origin", [&](const std::string&, const std::string&) { visited = true; });
    for_each_regular_file(dir / "origin", [&](std::string_view) { visited = true; });
    EXPECT_FALSE(visited);
}

}  // namespace
}  // namespace vantrel::catalogue

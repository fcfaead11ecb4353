/*
 * Checks the reason given for not yet serving a remembered folder, or the absence of one when it
 * can be served. Each row combines a folder on disk, the id remembered for it and a mount rule,
 * and the three together decide the answer. The check must only look: a folder that is missing or
 * has no id stays so, because creating either would make a wrong disk pass for the right one.
 */
#include "service/awaited_disk.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/disk_identity.h"
#include "support/temp_dir.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What the background service says while it waits, for each state of the
// remembered folder; nullopt: it serves.
TEST(AwaitedDisk, EachReasonToWaitAndTheDiskThatIsServed) {
    TempDir dir;
    const fs::path folder = dir / "backup";
    fs::create_directories(folder);
    // Creating the identity also returns it, and this value plays the remembered id in the rows
    // below.
    const std::string id = platform::create_identity_file(folder).value();
    const fs::path bare = dir / "bare";
    fs::create_directories(bare);
    const fs::path other = dir / "other";
    fs::create_directories(other);
    ASSERT_TRUE(platform::create_identity_file(other).ok());
    testing::write_file(dir / "a file", "x");

    // The rules are replaced by fixed answers, so no row depends on what is mounted on the machine
    // running the test.
    const MountRule no_mount_points = [](const fs::path&) -> Result<std::optional<fs::path>> {
        return std::optional<fs::path>();
    };
    const MountRule empty_mount_point = [](const fs::path&) -> Result<std::optional<fs::path>> {
        // This path has nothing to do with the folder tested, which shows that the message names
        // the mount point the rule returned.
        return std::optional<fs::path>("/media/ann/Disk");
    };
    struct Case {
        std::string name;
        fs::path folder;
        std::optional<std::string> disk_id;
        MountRule mount_rule;
        std::optional<std::string> reason;
    };
    // The folder "bare" appears twice: with no id remembered it is served, and with one remembered
    // the missing id file is a reason to wait. In the mount point row the folder carries the right
    // id, yet the empty mount point still decides.
    const Case cases[] = {
        {"the remembered disk", folder, id, no_mount_points, std::nullopt},
        {"no identity remembered yet", bare, std::nullopt, no_mount_points, std::nullopt},
        {"the folder missing", dir / "missing", id, no_mount_points,
         "备份文件夹不存在: " + (dir / "missing").string()},
        {"a file in its place", dir / "a file", id, no_mount_points, "不是文件夹: " + (dir / "a file").string()},
        {"a mount point with nothing mounted", folder, id, empty_mount_point,
         "备份磁盘未挂载：/media/ann/Disk 是磁盘的挂载点，但现在没有挂载磁盘。请接好磁盘并挂载后再试"},
        {"a disk without an identity", bare, id, no_mount_points, "磁盘上没有备份磁盘的标识 .vantrel-id"},
        {"another backup disk", other, id, no_mount_points, "这不是原来的备份磁盘"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(why_disk_not_ready(c.folder, c.disk_id, c.mount_rule), c.reason) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir / "missing")) << "a wait creates nothing";
    EXPECT_FALSE(fs::exists(bare / ".vantrel-id")) << "nor an identity";
}

}  // namespace
}  // namespace vantrel::service

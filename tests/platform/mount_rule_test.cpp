/*
 * Checks when a backup folder is refused because the disk meant to be mounted there, or above it,
 * is absent. Two text tables are written to a temporary directory: the configured mount points and
 * the current mounts. The rule compares the folder and its parents with both, and also knows the
 * places where desktops mount removable disks, which the configuration does not list. The result
 * separates three outcomes: a mount point found empty, nothing to object to, and a table that
 * could not be read.
 */
#include "platform/mount_rule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A mount table of this machine's shape: the system disk at "/", and /mnt/usb
// mounted only when `usb_mounted`.
std::string mountinfo(bool usb_mounted) {
    std::string table = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                        "23 22 0:21 / /proc rw,nosuid shared:2 - proc proc rw\n";
    // The fifth field is the mount point, so this one line is the whole difference between the
    // disk being present and absent.
    if (usb_mounted) table += "40 22 7:0 / /mnt/usb rw,relatime shared:9 - ext4 /dev/loop0 rw\n";
    return table;
}

// Only /mnt/usb can be refused from this table: "/" is mounted in both versions of the mount
// table, and the swap line has "none" where a path would be.
constexpr std::string_view fstab =
    "# <file system> <mount point> <type> <options> <dump> <pass>\n"
    "UUID=1111-2222 /                ext4 defaults        0 1\n"
    "UUID=3333-4444 /mnt/usb         ext4 noauto,nofail   0 2\n"
    "/dev/sdb1      none             swap sw              0 0\n";

TEST(MountRule, RefusesOnlyAFolderOnAConfiguredMountPointWithNothingMounted) {
    struct Case {
        std::string folder;
        bool usb_mounted;
        std::optional<std::string> refused_at;
    };
    // For "/mnt/usb/photos/2026" with the disk absent, the answer is the parent "/mnt/usb", not
    // the folder asked about. Under /media the mount point is two levels down, so "/media/someone"
    // itself is accepted.
    const Case cases[] = {
        {"/mnt/usb", false, "/mnt/usb"},
        {"/mnt/usb/photos/2026", false, "/mnt/usb"},  // one of its parents
        {"/mnt/usb", true, std::nullopt},
        {"/mnt/usb/photos", true, std::nullopt},
        {"/mnt/photos", false, std::nullopt},  // a plain directory on the system disk
        {"/home/someone/backup", false, std::nullopt},
        {"/media/someone/PHONE", false, "/media/someone/PHONE"},  // where the desktop mounts a removable disk
        {"/run/media/someone/PHONE/photos", false, "/run/media/someone/PHONE"},
        {"/media/someone", false, std::nullopt},
    };
    TempDir dir;
    testing::write_file(dir / "fstab", std::string(fstab));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + (c.usb_mounted ? " (mounted)" : ""));
        // The mount table is rewritten for every row, since the rows differ in whether the disk is
        // mounted; the configuration stays the same.
        testing::write_file(dir / "mountinfo", mountinfo(c.usb_mounted));
        auto found = find_unmounted_mount_point(c.folder, MountTables{dir / "fstab", dir / "mountinfo"});
        ASSERT_TRUE(found.ok()) << found.error().message;
        EXPECT_EQ(found->has_value() ? std::optional<std::string>((*found)->string()) : std::nullopt, c.refused_at);
    }
}

TEST(MountRule, AMissingFstabConfiguresNothingAndAnUnreadableMountTableIsAnError) {
    TempDir dir;
    testing::write_file(dir / "mountinfo", mountinfo(false));
    // This is the folder refused in the table above, with the same mounts. Without the
    // configuration nothing marks it as a mount point, so it is accepted.
    auto without_fstab = find_unmounted_mount_point("/mnt/usb", MountTables{dir / "no-fstab", dir / "mountinfo"});
    ASSERT_TRUE(without_fstab.ok());
    EXPECT_FALSE(without_fstab->has_value());
    EXPECT_FALSE(find_unmounted_mount_point("/mnt/usb", MountTables{dir / "no-fstab", dir / "no-mountinfo"}).ok());
}

}  // namespace
}  // namespace vantrel::platform

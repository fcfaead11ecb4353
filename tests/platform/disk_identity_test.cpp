/*
 * Checks the id file kept in a backup folder and the lookup of a volume's UUID. The first id test
 * takes one folder through reading, creating, ensuring and renewing, and the second puts
 * unsuitable things in the file's place. The UUID test writes a mount table of its own that names
 * a small ext4 image as a source, so nothing has to be mounted.
 */
#include "platform/disk_identity.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(IdentityFile, CreatedOnceThenReadBackAndKept) {
    TempDir dir;
    // A missing file is a successful read without a value, whereas a file that holds no valid id
    // is an error.
    EXPECT_EQ(read_identity_file(dir.path())->has_value(), false) << "no file yet";

    auto created = create_identity_file(dir.path());
    ASSERT_TRUE(created.ok()) << created.error().message;
    EXPECT_EQ(created->size(), 32u);
    // The file holds the 32 characters and a newline, and reading gives the id back without the
    // newline.
    EXPECT_EQ(testing::read_file(dir / ".vantrel-id"), *created + "\n");
    EXPECT_EQ(read_identity_file(dir.path())->value_or(""), *created);

    // With a file in place the three calls differ: create fails with EEXIST, ensure returns the id
    // already there, and renew puts a new id in its place.
    auto again = create_identity_file(dir.path());
    ASSERT_FALSE(again.ok()) << "never over an existing file";
    EXPECT_EQ(again.error().code, EEXIST);
    EXPECT_EQ(ensure_identity_file(dir.path()).value(), *created) << "a start keeps the id there";

    auto renewed = renew_identity_file(dir.path());
    ASSERT_TRUE(renewed.ok()) << renewed.error().message;
    EXPECT_NE(*renewed, *created);
    EXPECT_EQ(read_identity_file(dir.path())->value_or(""), *renewed);

    TempDir other;
    EXPECT_NE(create_identity_file(other.path()).value(), *renewed) << "each disk its own id";
}

// What may stand in the id file's place instead of an id.
TEST(IdentityFile, WhatHoldsNoIdIsRefusedAndALinkNeverFollowed) {
    struct Case {
        std::string name;
        // Sets up the case: `place` is where the id file belongs, and `elsewhere` is a path
        // outside the folder for links to point at.
        void (*make)(const fs::path& place, const fs::path& elsewhere);
        int read_error;
        bool start_replaces;  // an empty file: a creation cut short by a crash
    };
    // The first link leads to a well-formed id, so it is refused for being a link and not for its
    // content. The id in capitals has the right length, so only the letter case counts against it.
    const Case cases[] = {
        {"a link to an id file",
         [](const fs::path& place, const fs::path& elsewhere) {
             testing::write_file(elsewhere, "0123456789abcdef0123456789abcdef\n");
             fs::create_symlink(elsewhere, place);
         },
         ELOOP, false},
        {"a dangling link",
         [](const fs::path& place, const fs::path& elsewhere) { fs::create_symlink(elsewhere, place); }, ELOOP,
         false},
        {"other text", [](const fs::path& place, const fs::path&) { testing::write_file(place, "hello\n"); }, EINVAL,
         false},
        {"an id in capitals",
         [](const fs::path& place, const fs::path&) {
             testing::write_file(place, "0123456789ABCDEF0123456789ABCDEF\n");
         },
         EINVAL, false},
        {"a folder", [](const fs::path& place, const fs::path&) { fs::create_directory(place); }, EISDIR, false},
        {"an empty file", [](const fs::path& place, const fs::path&) { testing::write_file(place, ""); }, EINVAL,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir / "backup";
        fs::create_directories(folder);
        c.make(folder / ".vantrel-id", dir / "elsewhere");
        // Read after `make`, which may write this file itself, so that the comparison at the end
        // shows only what the id functions did.
        const std::string elsewhere_before = testing::read_file(dir / "elsewhere");

        auto read = read_identity_file(folder);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().code, c.read_error) << read.error().message;
        // Creating fails in every case, even over an empty file; only ensure replaces that one.
        EXPECT_FALSE(create_identity_file(folder).ok());
        auto ensured = ensure_identity_file(folder);
        EXPECT_EQ(ensured.ok(), c.start_replaces);
        if (ensured) {
            // The id handed back must be the one now on disk, not merely a newly generated one.
            EXPECT_EQ(read_identity_file(folder)->value_or(""), *ensured);
        }
        EXPECT_EQ(testing::read_file(dir / "elsewhere"), elsewhere_before) << "nothing written through a link";
    }
}

// The volume of a mount found in a mount table and its source probed: the
// source is an ext4 image made here with a known UUID.
TEST(VolumeUuid, TheSourceOfTheFoldersMountIsProbed) {
    TempDir dir;
    const fs::path image = dir / "disk.img";
    testing::write_file(image, "");
    // mkfs.ext4 takes the size of the file system from the file, so the empty file is first
    // extended to 4 MiB.
    fs::resize_file(image, 4 * 1024 * 1024);
    const std::string uuid = "8f3c2a61-5d0e-4b7a-9c1e-2f6d8a4b0c35";
    // -F lets mkfs.ext4 work on a regular file, and -U sets the UUID that the lookup must find.
    const std::string make = "mkfs.ext4 -q -F -U " + uuid + " " + image.string() + " > /dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is needed";
    const fs::path mount_point = dir / "usb";
    fs::create_directories(mount_point / "photos");

    MountTables tables;
    tables.mountinfo = dir / "mountinfo";
    // In mountinfo the fifth field is the mount point, and the type and source follow the lone
    // "-". The "usb" entry names the image as its source, so probing it reads the file made above.
    testing::write_file(tables.mountinfo, "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                          "40 22 7:0 / " + mount_point.string() +
                                              " ro,relatime shared:9 - ext4 " + image.string() + " ro\n"
                                          "41 22 0:40 / " + (dir / "memory").string() +
                                              " rw shared:10 - tmpfs tmpfs rw\n");
    fs::create_directories(dir / "memory");

    // "photos" is not a mount point itself. Both "/" and "usb" contain it, and only the deeper one
    // leads to the image, so the closest mount has to win over /dev/sda1.
    EXPECT_EQ(volume_uuid(mount_point / "photos", tables)->value_or("none"), uuid);
    EXPECT_EQ(volume_uuid(mount_point, tables)->value_or("none"), uuid);
    // The tmpfs entry has the plain word "tmpfs" as its source, and the answer is a success
    // without a value.
    EXPECT_EQ(volume_uuid(dir / "memory", tables)->value_or("none"), "none") << "a source that is no device";
}

}  // namespace
}  // namespace vantrel::platform

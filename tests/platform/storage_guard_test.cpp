#include "platform/storage_guard.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The served folder replaced by another directory at the same path (what a
// disk unmounted under the folder looks like), removed, and put back.
TEST(StorageGuard, AFolderReplacedOrGoneIsDisconnectedUntilTheSameOneIsBack) {
    TempDir dir;
    const fs::path folder = dir / "backup";
    fs::create_directories(folder);
    StorageGuard guard;
    EXPECT_EQ(guard.serve(folder), StorageCondition::writable);

    fs::rename(folder, dir / "away");
    EXPECT_EQ(guard.check(), StorageCondition::disconnected);
    fs::create_directories(folder);  // the directory underneath
    EXPECT_EQ(guard.check(), StorageCondition::disconnected);
    EXPECT_EQ(guard.condition(), StorageCondition::disconnected);

    fs::remove(folder);
    fs::rename(dir / "away", folder);
    EXPECT_EQ(guard.check(), StorageCondition::writable);
}

// A disk that repeats the backup disk's file system id and inode (FUSE disks
// report an id of 0 and number a fresh disk's folders alike) told apart by
// the id file at the folder's root: another id, none, or something else in
// its place is not the backup disk; the right id back, it is served again.
TEST(StorageGuard, AnotherDiskWithTheSameFileSystemIdAndInodeIsNotTheBackupDisk) {
    const std::string served_id = "00112233445566778899aabbccddeeff\n";
    struct Case {
        std::string name;
        void (*swap_in)(const fs::path& id_file, const fs::path& elsewhere);
    };
    const Case cases[] = {
        {"another backup's id",
         [](const fs::path& id_file, const fs::path&) {
             testing::write_file(id_file, "ffeeddccbbaa99887766554433221100\n");
         }},
        {"no id file (an empty disk)", [](const fs::path& id_file, const fs::path&) { fs::remove(id_file); }},
        {"a link to the right id",
         [](const fs::path& id_file, const fs::path& elsewhere) {
             fs::rename(id_file, elsewhere);
             fs::create_symlink(elsewhere, id_file);
         }},
        {"a file without an id", [](const fs::path& id_file, const fs::path&) { testing::write_file(id_file, "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir / "backup";
        const fs::path id_file = folder / ".vantrel-id";
        testing::write_file(id_file, served_id);
        StorageGuard guard;
        ASSERT_EQ(guard.serve(folder), StorageCondition::writable);

        c.swap_in(id_file, dir / "elsewhere");
        EXPECT_EQ(guard.check(), StorageCondition::foreign);
        EXPECT_EQ(guard.check(), StorageCondition::foreign) << "never taken for the disk back";

        fs::remove(id_file);
        testing::write_file(id_file, served_id);
        EXPECT_EQ(guard.check(), StorageCondition::writable) << "the backup disk back";
    }
}

}  // namespace
}  // namespace vantrel::platform

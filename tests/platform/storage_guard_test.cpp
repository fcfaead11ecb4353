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

}  // namespace
}  // namespace vantrel::platform

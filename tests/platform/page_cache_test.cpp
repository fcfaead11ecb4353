#include "platform/page_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/unique_fd.h"
#include "support/temp_dir.h"

namespace vantrel::platform {
namespace {

// A file just written is in the page cache; once written out and dropped
// from it, it is not, and a range past its end never is.
TEST(PageCache, TellsAFileJustWrittenFromOneDroppedFromTheCache) {
    testing::TempDir dir;
    const auto path = dir.path() / "file.bin";
    const std::size_t size = 1024 * 1024;
    testing::write_file(path, std::string(size, 'x'));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const auto fresh = range_cached(fd.get(), 0, size);
    if (!fresh) GTEST_SKIP() << "this kernel has no cachestat(2)";
    EXPECT_TRUE(*fresh);
    EXPECT_EQ(range_cached(fd.get(), 4096, 100), true);
    EXPECT_EQ(range_cached(fd.get(), 0, 0), true);
    EXPECT_EQ(range_cached(fd.get(), size, 4096), false) << "past the end";

    ASSERT_EQ(::fdatasync(fd.get()), 0);
    ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
    EXPECT_EQ(range_cached(fd.get(), 0, size), false);
    EXPECT_EQ(range_cached(fd.get(), size / 2, 4096), false);
}

}  // namespace
}  // namespace vantrel::platform

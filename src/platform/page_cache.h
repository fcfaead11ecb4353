// Whether a range of an open file is in the page cache, so that reading it
// (or sending it with sendfile(2)) waits for no disk. Asks the kernel with
// cachestat(2), which Linux has since 6.5; absent when the kernel cannot
// tell, and then the caller must assume the disk. A page can leave the cache
// right after the answer: it is a hint. Any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace vantrel::platform {

std::optional<bool> range_cached(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace vantrel::platform

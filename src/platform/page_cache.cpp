#include "platform/page_cache.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

// The system's headers may predate cachestat(2); its number is the same on
// every architecture.
#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif

namespace vantrel::platform {

namespace {

// The kernel's struct cachestat_range and struct cachestat (linux/mman.h).
struct CachestatRange {
    std::uint64_t offset;
    std::uint64_t length;
};

struct Cachestat {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recently_evicted;
};

// Set once the kernel has said that it has no cachestat(2).
std::atomic<bool> unsupported{false};

}  // namespace

std::optional<bool> range_cached(int fd, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return true;
    if (unsupported.load(std::memory_order_relaxed)) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    const auto page_size = static_cast<std::uint64_t>(page > 0 ? page : 4096);
    CachestatRange range{offset, length};
    Cachestat figures{};
    if (::syscall(SYS_cachestat, fd, &range, &figures, 0) != 0) {
        if (errno == ENOSYS) unsupported.store(true, std::memory_order_relaxed);
        return std::nullopt;
    }
    const std::uint64_t first_page = offset / page_size;
    const std::uint64_t last_page = (offset + length - 1) / page_size;
    return figures.cached >= last_page - first_page + 1;
}

}  // namespace vantrel::platform

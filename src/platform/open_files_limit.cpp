/*
 * Reads the descriptor limit, raises the soft value as far as the hard one or the kernel allows,
 * and reports the values before and after for a log line. A soft limit already at or above the
 * target is left alone.
 */
#include "platform/open_files_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

#include "common/errno_error.h"

namespace vantrel::platform {

namespace {

// Linux refuses an unlimited soft limit for descriptors: the most it takes is
// fs.nr_open.
std::uint64_t highest_settable(rlim_t hard) {
    if (hard != RLIM_INFINITY) return hard;
    std::uint64_t nr_open = 0;
    // If the file cannot be read or parsed, nr_open is 0 and the fallback of 1048576 applies.
    std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
    return nr_open > 0 ? nr_open : 1024 * 1024;
}

}  // namespace

Result<OpenFilesLimit> raise_open_files_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno_error(errno).with_context("getrlimit(RLIMIT_NOFILE)");
    // Starts with after equal to before, which describe() takes to mean that nothing was raised.
    OpenFilesLimit result{limit.rlim_cur, limit.rlim_cur, limit.rlim_max};
    const std::uint64_t target = highest_settable(limit.rlim_max);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        // A soft limit of 1024 under a hard one of 4096 becomes 4096; rlim_max is passed back
        // unchanged.
        limit.rlim_cur = static_cast<rlim_t>(target);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return errno_error(errno).with_context("setrlimit(RLIMIT_NOFILE)");
        }
        result.after = target;
    }
    return result;
}

std::string describe(const OpenFilesLimit& limit) {
    if (limit.after == limit.before) {
        return "打开文件数上限保持为 " + std::to_string(limit.after) + "（硬上限 " + std::to_string(limit.hard) + "）";
    }
    return "打开文件数上限已从 " + std::to_string(limit.before) + " 提高到 " + std::to_string(limit.after);
}

}  // namespace vantrel::platform

/*
 * Lowers and raises the process's limit on open files and checks the numbers reported against
 * those the system gives. The changes run in forked children, which hand back a single yes or no
 * through their exit status, so the test program keeps its own limits.
 */
#include "platform/open_files_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel::platform {
namespace {

// Runs `check` in a child process, so that limits changed there stay there;
// true when it returned true.
template <class Check>
bool in_child(Check check) {
    const pid_t child = fork();
    if (child == 0) _exit(check() ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal has no exit status and counts as false, so a crash inside the
    // check fails the test.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(OpenFilesLimit, RaisesTheSoftLimitToTheHardOne) {
    rlimit current{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &current), 0);
    // With a hard limit of at least 128, the soft limit of 64 set below is strictly lower, so a
    // raise can be seen.
    if (current.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft one below it";
    EXPECT_TRUE(in_child([] {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        const auto raised = raise_open_files_limit();
        rlimit now{};
        getrlimit(RLIMIT_NOFILE, &now);
        // An unlimited hard limit may not be reachable as a number, so in that case it is enough
        // that the soft limit rose above 64.
        return raised.ok() && raised->before == 64 && raised->after == now.rlim_cur && now.rlim_cur > 64 &&
               (limit.rlim_max == RLIM_INFINITY || now.rlim_cur == limit.rlim_max);
    }));
}

TEST(OpenFilesLimit, LeavesALimitAlreadyAtTheHardOne) {
    EXPECT_TRUE(in_child([] {
        const auto first = raise_open_files_limit();
        // The first call has done any raising there was to do, so the second must report the same
        // value before and after.
        const auto second = raise_open_files_limit();
        return first.ok() && second.ok() && second->before == second->after && second->after == first->after;
    }));
}

TEST(OpenFilesLimit, DescribesWhatItDid) {
    EXPECT_EQ(describe({256, 524288, 524288}), "打开文件数上限已从 256 提高到 524288");
    EXPECT_EQ(describe({1024, 1024, 1024}), "打开文件数上限保持为 1024（硬上限 1024）");
}

}  // namespace
}  // namespace vantrel::platform

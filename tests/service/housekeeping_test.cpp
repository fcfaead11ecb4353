/*
 * Checks the runner that repeats tasks at intervals, first alone and then inside a running
 * service. Tasks run in the background, so the tests count rounds in atomics and poll with
 * eventually instead of expecting exact timing. Stopping must end the rounds and drop the tasks,
 * yet leave the runner able to take new ones. The last test shows the service using it to delete
 * old replaced versions.
 */
#include "service/housekeeping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "catalogue/layout.h"
#include "service/commands.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "store/replaced_versions.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::eventually;

TEST(Housekeeping, RunsEveryTaskEachRoundUntilStoppedAndSurvivesAThrowingOne) {
    testing::LogCapture log;
    std::atomic<int> rounds = 0;
    Housekeeping housekeeping;
    // Added first and due at the same interval as the counter. If its exception escaped, the
    // counter would not get to three rounds.
    housekeeping.add("faulty", 10ms, [] { throw std::runtime_error("disk gone"); });
    housekeeping.add("count", 10ms, [&] { ++rounds; });
    EXPECT_TRUE(eventually([&] { return rounds >= 3; }));
    housekeeping.stop();
    // Read only once stop() has returned. The 50 ms wait spans five intervals, enough for a
    // surviving task to show itself.
    const int after_stop = rounds;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rounds, after_stop) << "a round ran after stop()";
    EXPECT_GT(log.count_containing("定期维护任务失败: faulty: disk gone"), 0u);
}

TEST(Housekeeping, StopsAtOnceThoughItsIntervalIsLong) {
    Housekeeping housekeeping;
    // Fails if a task runs on being added instead of after its first interval.
    housekeeping.add("never", std::chrono::hours(1), [] { FAIL() << "ran before its interval"; });
    const auto begun = std::chrono::steady_clock::now();
    housekeeping.stop();
    // The bound is loose for slow machines but far below the hour that a stop waiting out the
    // interval would take.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
}

// A service stopped and started again gets its chores again, and only those.
TEST(Housekeeping, AStoppedRunnerDropsItsTasksAndTakesNewOnes) {
    std::atomic<int> old_rounds = 0;
    std::atomic<int> new_rounds = 0;
    Housekeeping housekeeping;
    housekeeping.add("old", 10ms, [&] { ++old_rounds; });
    EXPECT_TRUE(eventually([&] { return old_rounds >= 1; }));
    housekeeping.stop();
    EXPECT_EQ(housekeeping.tasks(), 0u);
    const int old_after_stop = old_rounds;
    // Adding a task is all it takes to get rounds again after a stop; there is no separate start
    // call.
    housekeeping.add("new", 10ms, [&] { ++new_rounds; });
    EXPECT_TRUE(eventually([&] { return new_rounds >= 3; })) << "a task added after a stop never ran";
    EXPECT_EQ(old_rounds, old_after_stop) << "a task of the stopped run ran again";
    EXPECT_EQ(housekeeping.tasks(), 1u);
}

// While the service runs, kept versions past 30 days go without a restart.
TEST(Housekeeping, TheRunningServiceExpiresOldReplacedVersions) {
    testing::TempDir dir;
    ServiceEnvironment environment = ServiceEnvironment::system();
    environment.find_lan_ip = [] { return std::optional<std::string>("10.0.0.5"); };
    environment.keep_awake = nullptr;
    environment.listen_address = "127.0.0.1";
    environment.listen_port = 0;
    // Shortened so that an expiry round comes within the time the test waits.
    environment.replaced_expiry_interval = 20ms;
    ServiceState state(environment);
    ASSERT_TRUE(set_folder(state, dir.path().string()).ok());
    ASSERT_TRUE(start_service(state).ok());

    const auto now = catalogue::now_unix_seconds();
    const fs::path month = dir.path() / ".replaced" / "origin" / "2023-11";
    // One day past the limit: 31 days are 2,678,400 seconds. Both files are written just now and
    // into the same month folder, so neither the modification time nor the folder can tell them
    // apart; the time given to the name does.
    const fs::path old_version = month / store::replaced_version_name("a.JPG", now - 31 * 24 * 3600);
    const fs::path new_version = month / store::replaced_version_name("b.JPG", now - 3600);
    // Written after the start, so a clean-up done only while starting would miss it.
    testing::write_file(old_version, "old");
    testing::write_file(new_version, "new");
    EXPECT_TRUE(eventually([&] { return !fs::exists(old_version); }));
    EXPECT_TRUE(fs::exists(new_version));
}

}  // namespace
}  // namespace vantrel::service

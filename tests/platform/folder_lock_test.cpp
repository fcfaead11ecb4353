/*
 * Takes the lock of temporary folders and checks who is refused and what the lock file says
 * afterwards. A take depends on two signs: the flock on the open file, and the owner record
 * written in it, which counts while its process lives. The first case holds a real flock in this
 * process. The next writes records by hand with no flock behind them, and the last two ask the
 * staleness rule directly and put a link at the file's path. A refused take must leave the file's
 * text as it was.
 */
#include "platform/folder_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "common/file_io.h"
#include "support/temp_dir.h"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

OwnerRecord this_process() {
    auto record = this_process_record("folder_lock_test");
    EXPECT_TRUE(record.ok());
    return *record;
}

void write_lock_file(const fs::path& folder, const std::string& text) {
    // The stream is a temporary, so the text is flushed and the file closed when this statement
    // ends, before a take reads it. No flock is taken here, which leaves the record to speak for
    // itself.
    std::ofstream(folder / lock_file_name, std::ios::trunc) << text;
}

std::string lock_file_text(const fs::path& folder) { return read_file(folder / lock_file_name).value(); }

// A pid that no process has now: a child that has already ended.
pid_t ended_process() {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stream buffers copied from the test program, which would
    // otherwise run or print a second time in the child.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // The wait has reaped the child. Until then it would be a zombie that still owns the pid, and
    // a probe could find it.
    return child;
}

TEST(FolderLock, ASecondTakeIsRefusedNamingTheHolderUntilTheFirstLetsGo) {
    TempDir dir;
    const auto self = this_process();
    {
        // The lock lives as long as this block: leaving it destroys the handle, which must free
        // the flock and empty the file for the two checks that follow.
        auto first = FolderLock::take(dir.path(), self);
        ASSERT_TRUE(first.ok()) << first.error().message;
        EXPECT_TRUE(first->holds_file());
        EXPECT_EQ(parse_record(lock_file_text(dir.path())), self) << "the file names its owner";

        // flock locks belong to the open file, so a second open in this very
        // process is refused as another process would be.
        auto second = FolderLock::take(dir.path(), self);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().code, held_by_another_code);
        EXPECT_EQ(second.error().message, describe_holder(self));
        EXPECT_NE(second.error().message.find("folder_lock_test（进程 " + std::to_string(::getpid())),
                  std::string::npos)
            << second.error().message;
        EXPECT_EQ(parse_record(lock_file_text(dir.path())), self) << "a refused take writes nothing";
    }
    EXPECT_EQ(lock_file_text(dir.path()), "") << "a clean stop leaves no owner behind";
    auto again = FolderLock::take(dir.path(), self);
    EXPECT_TRUE(again.ok()) << again.error().message;
}

// A record under a free flock: the process that wrote it was killed, the
// computer was restarted, or its holder is on another computer that shares
// the folder over the network, where this computer's flock cannot see it.
TEST(FolderLock, ARecordWithoutItsFlockHoldsTheFolderOnlyWhileItsProcessLives) {
    const auto self = this_process();
    OwnerRecord live = self;
    // The parent stands in as a running holder other than the test itself. Its real start time is
    // needed, since a pid alone does not identify a process.
    live.pid = ::getppid();
    auto start_time_of_parent = system_process_probe().start_time_of(live.pid);
    ASSERT_TRUE(start_time_of_parent.has_value());
    live.start_time = *start_time_of_parent;
    live.program = "vantrel-server";

    OwnerRecord killed = live;
    killed.pid = ended_process();
    OwnerRecord pid_reused = live;
    // One unit off the true start time makes the record name a different process, although the pid
    // and the boot still match the running parent.
    pid_reused.start_time = live.start_time + 1;
    OwnerRecord earlier_boot = live;
    earlier_boot.boot_id = "00000000-0000-0000-0000-000000000000";

    struct Case {
        const char* what;
        std::string record;
        bool refused;
    };
    const Case cases[] = {
        {"a live process of this boot", format_record(live), true},
        {"a killed process", format_record(killed), false},
        {"a later process with the same pid", format_record(pid_reused), false},
        {"a process of an earlier boot", format_record(earlier_boot), false},
        {"an empty file", "", false},
        {"a file that holds no record", "garbage\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_lock_file(dir.path(), c.record);
        auto taken = FolderLock::take(dir.path(), self);
        EXPECT_EQ(!taken.ok(), c.refused) << (taken.ok() ? "taken" : taken.error().message);
        if (c.refused) {
            EXPECT_EQ(taken.error().code, held_by_another_code);
            EXPECT_EQ(lock_file_text(dir.path()), c.record) << "the holder's record is left as it is";
        } else {
            EXPECT_EQ(parse_record(lock_file_text(dir.path())), self) << "the stale record is replaced";
        }
    }
}

TEST(FolderLock, ARecordOfAnotherComputerIsStaleOnlyWhereTheFlockSpeaksForEveryHolder) {
    OwnerRecord other_machine;
    other_machine.machine_id = "another-machine";
    other_machine.boot_id = "another-boot";
    other_machine.pid = 1;
    const auto probe = system_process_probe();
    // The last argument tells whether another computer may hold the folder. A foreign pid cannot
    // be looked up here, so the same record is stale with false and kept with true.
    EXPECT_TRUE(is_stale(other_machine, probe, false)) << "a local disk that another computer wrote and let go";
    EXPECT_FALSE(is_stale(other_machine, probe, true)) << "a network share that another computer may serve";
}

TEST(FolderLock, ALinkInPlaceOfTheLockFileIsNeverFollowed) {
    TempDir dir;
    TempDir elsewhere;
    // The target does not exist, so an open that followed the link and created files would make
    // it, and the last check would see it.
    fs::create_symlink(elsewhere / "target", dir / std::string(lock_file_name));
    auto taken = FolderLock::take(dir.path(), this_process());
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().code, ELOOP);
    EXPECT_FALSE(fs::exists(elsewhere / "target")) << "nothing is created through the link";
}

}  // namespace
}  // namespace vantrel::platform

// The service's condition as the window shows it, reached the way a person
// meets each one: the disk taken away or swapped, the folder or the port
// held by another service, the background service waiting for its disk.
#include "service/service_condition.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

#include "http_api/server.h"
#include "platform/folder_lock.h"
#include "service/commands.h"
#include "support/quiet_environment.h"
#include "support/temp_dir.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Compares serialized text, so the order state, reason, detail is part of what the tests fix.
std::string condition_of(const ServiceState& state) { return to_json(current_condition(state)).dump(); }

// Puts the reason in quotes and the detail as null, so conditions with a null reason or a real
// detail are written out by hand.
std::string condition(std::string_view kind, std::string_view reason) {
    return R"({"state":")" + std::string(kind) + R"(","reason":")" + std::string(reason) + R"(","detail":null})";
}

// act gets the running service's folder and a path beside it that does not exist yet, to move the
// folder to.
struct RunningCase {
    std::string name;
    std::function<void(const fs::path& folder, const fs::path& away)> act;
    std::string expected;
};

TEST(ServiceCondition, ARunningServiceSaysWhetherBackupsGoOnAndWhyNot) {
    const std::vector<RunningCase> cases = {
        {"serving", [](const fs::path&, const fs::path&) {},
         R"({"state":"running","reason":null,"detail":null})"},
        {"the disk taken away", [](const fs::path& folder, const fs::path& away) { fs::rename(folder, away); },
         condition("paused", "disk_gone")},
        {"another disk in its place",
         [](const fs::path& folder, const fs::path&) {
             testing::write_file(folder / ".vantrel-id", "ffeeddccbbaa99887766554433221100\n");
         },
         condition("paused", "not_backup_disk")},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // A fresh folder and service for each case. dir is declared before state, so the service
        // is gone before its folder is deleted.
        TempDir dir;
        const fs::path folder = dir / "backup";
        fs::create_directories(folder);
        ServiceState state(testing::quiet_environment());
        ASSERT_TRUE(set_folder(state, folder.string()).ok());
        ASSERT_TRUE(start_service(state).ok());
        // No chore is run between this and the check, so the condition has to reflect the disk as
        // it is when asked.
        test_case.act(folder, dir / "away");
        EXPECT_EQ(condition_of(state), test_case.expected);
        EXPECT_EQ(to_json(get_status(state))["condition"].dump(), test_case.expected) << "get_status carries it";
        // Puts a folder that was taken away back, so the stop finds it where the service started.
        if (fs::exists(dir / "away")) fs::rename(dir / "away", folder);
        stop_service(state);
    }
}

// The failure belongs to the folder that was refused: it stays until another folder is chosen, and
// no stop is needed to clear it.
TEST(ServiceCondition, AStartHeldUpByAnotherServiceFailsUntilTheNextChoice) {
    TempDir dir;
    auto other = platform::this_process_record("another-service");
    ASSERT_TRUE(other.ok());
    // held keeps the lock until the test ends. The holder is this same process under another
    // service name, so no second process is needed.
    auto held = platform::FolderLock::take(dir.path(), *other);
    ASSERT_TRUE(held.ok());
    ServiceState state(testing::quiet_environment());
    ASSERT_TRUE(set_folder(state, dir.path().string()).ok());
    const auto refused = start_service(state);
    ASSERT_FALSE(refused.ok());
    const auto shown = to_json(current_condition(state));
    EXPECT_EQ(shown["state"], "failed");
    EXPECT_EQ(shown["reason"], "folder_held");
    EXPECT_EQ(shown["detail"], refused.error().message) << "the refusal's own words, naming the holder";

    TempDir elsewhere;
    ASSERT_TRUE(set_folder(state, elsewhere.path().string()).ok());
    EXPECT_EQ(condition_of(state), R"({"state":"stopped","reason":null,"detail":null})")
        << "another folder chosen: the refusal was about the one before";
}

TEST(ServiceCondition, APortHeldByAnotherProgramFailsAndAStopClearsIt) {
    TempDir dir;
    // Port 0 lets the kernel pick a free port; getsockname below tells which one, and the open
    // listener keeps it taken.
    auto listener = http_api::bind_socket("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    // A bound socket alone may not block a second bind when both allow address reuse; listening
    // makes the port truly held.
    ASSERT_EQ(::listen(listener->fd.get(), 1), 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listener->fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    auto environment = testing::quiet_environment();
    // The socket address holds the port in network byte order, hence ntohs.
    environment.listen_port = ntohs(address.sin_port);
    ServiceState state(std::move(environment));
    ASSERT_TRUE(set_folder(state, dir.path().string()).ok());
    ASSERT_FALSE(start_service(state).ok());
    EXPECT_EQ(to_json(current_condition(state))["reason"], "port_held");
    // The service never ran, yet the stop still has an effect: it clears the failed start.
    stop_service(state);
    EXPECT_EQ(to_json(current_condition(state))["state"], "stopped") << "the person has seen it and stopped";
}

TEST(ServiceCondition, TheBackgroundServiceWaitingForItsDiskIsPausedWithTheReason) {
    ServiceState state(testing::quiet_environment());
    // No folder is set and nothing was started, so the pause comes from this call alone, and its
    // text appears unchanged as the detail.
    state.set_awaited_disk("备份文件夹不存在: /srv/disk/photos");
    EXPECT_EQ(condition_of(state),
              R"({"state":"paused","reason":"waiting_for_disk","detail":"备份文件夹不存在: /srv/disk/photos"})");
    TempDir dir;
    ASSERT_TRUE(set_folder(state, dir.path().string()).ok());
    ASSERT_TRUE(start_service(state).ok());
    // Nothing withdraws the awaited disk by hand; choosing a folder and starting are enough to
    // replace the paused condition.
    EXPECT_EQ(to_json(current_condition(state))["state"], "running") << "a start ends the wait";
    stop_service(state);
}

}  // namespace
}  // namespace vantrel::service

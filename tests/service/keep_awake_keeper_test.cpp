// The keep-awake lock of the running service: around transfers and the
// quiet time after them, or all along when the person chose so.
#include "service/keep_awake_keeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/commands.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "test_service.h"

namespace vantrel::service {
namespace {

using namespace std::chrono_literals;
using test::FakeKeepAwake;
using testing::eventually;
using testing::LogCapture;
using testing::TempDir;

// A service with a fake keep-awake lock and a chosen quiet time. The state is built in the
// constructor body, once the fake exists, and is declared last so that it is destroyed before the
// fake and the folder it uses.
struct Running {
    explicit Running(std::chrono::milliseconds quiet_time) {
        auto environment = test::test_environment(keep_awake);
        environment.keep_awake_quiet_time = quiet_time;
        state.emplace(std::move(environment));
    }
    // Gives back the first failure, from choosing the folder or from starting.
    Status start() {
        if (auto chosen = set_folder(*state, dir.path().string()); !chosen) return chosen;
        auto started = start_service(*state);
        if (!started) return started.error();
        return {};
    }
    // Asks both sides: the fake must count one living lock and the service must say it holds it. A
    // second lock taken by mistake would make this false.
    bool held() const { return keep_awake.alive == 1 && state->holds_keep_awake(); }
    bool released() const { return keep_awake.alive == 0 && !state->holds_keep_awake(); }
    // Dereferences the answer unchecked, so it relies on get_keep_awake succeeding.
    std::string shown() { return dispatch_command(*state, "get_keep_awake", {})->dump(); }

    TempDir dir;
    FakeKeepAwake keep_awake;
    std::optional<ServiceState> state;
};

TEST(KeepAwake, AnUploadTakesTheLockWhichOutlastsItByTheQuietTime) {
    // An hour cannot run out during the test, so a release before the stop would be an error.
    Running running(1h);
    LogCapture log;
    ASSERT_TRUE(running.start().ok());
    // A lock wrongly wanted at the start would have been asked for by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(running.keep_awake.requests, 0) << "the lock was asked for before any transfer";
    EXPECT_EQ(running.shown(), R"({"always":false,"held":false})");

    // The port is known only once the service is listening, so it is read after the start.
    const std::uint16_t port = *running.state->bound_port();
    // The request is left unfinished on purpose, which keeps the transfer in flight while the lock
    // is examined.
    test::HalfSentUpload upload(port, test::photo_part("a", "2", std::string(100'000, 'a')));
    ASSERT_TRUE(upload.sent());
    ASSERT_TRUE(eventually([&] { return running.held(); })) << "an upload in flight without the lock";
    EXPECT_EQ(running.shown(), R"({"always":false,"held":true})");
    {
        // The request is made on the service's side, possibly on another thread, so the fake's
        // record is read under its mutex.
        std::lock_guard lock(running.keep_awake.mutex);
        const auto& request = running.keep_awake.last_request;
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->reason, "Vantrel备份服务运行中");
        EXPECT_EQ(request->application_name, "Vantrel");
        EXPECT_FALSE(request->keep_display_awake);
        EXPECT_TRUE(request->prevent_idle_sleep && request->prevent_system_sleep);
    }
    EXPECT_TRUE(log.has("INFO", "vantrel_lib", "已启用防休眠"));

    EXPECT_EQ(upload.send_rest(), test::acknowledged("a.JPG"));
    // The client can have its answer before the transfer leaves the list, so the test waits for
    // the list to empty before it checks the quiet time.
    ASSERT_TRUE(eventually([&] { return running.state->transfers()->list().empty(); }));
    // Within the hour after the last transfer the lock stays; nothing ends it.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(running.held());
    // Still one request: the lock was kept through the end of the upload, not dropped and taken
    // again.
    EXPECT_EQ(running.keep_awake.requests, 1);

    // The stop lets it go at once.
    stop_service(*running.state);
    EXPECT_TRUE(running.released());
    EXPECT_TRUE(log.has("INFO", "vantrel_lib", "已解除防休眠"));
}

TEST(KeepAwake, TheLockGoesOnceTheQuietTimeHasPassedAndComesBackWithTheNextTransfer) {
    Running running(50ms);
    ASSERT_TRUE(running.start().ok());
    const auto& transfers = running.state->transfers();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        {
            // The transfer lasts as long as this object, so leaving the block ends it and starts
            // the quiet time.
            auto download = transfers->begin(http_api::TransferDirection::download, "a.JPG", 10);
            ASSERT_TRUE(eventually([&] { return running.held(); }));
        }
        EXPECT_TRUE(eventually([&] { return running.released(); })) << "held after the quiet time";
        // The count equals the round because each transfer begins after the previous lock was
        // released, and so needs a new request.
        EXPECT_EQ(running.keep_awake.requests, round);
    }
}

TEST(KeepAwake, KeptAllAlongWhenChosenFromStartToStop) {
    // With no quiet time and no transfers here, only the person's choice can keep the lock held.
    Running running(0ms);
    EXPECT_EQ(dispatch_command(*running.state, "set_keep_awake", {{"always", true}})->dump(),
              R"({"always":true,"held":false})")
        << "a stopped service holds nothing";
    ASSERT_TRUE(running.start().ok());
    EXPECT_TRUE(eventually([&] { return running.held(); })) << "not held from the start";

    // Turned off while running with no transfer: let go; on again: held.
    ASSERT_TRUE(dispatch_command(*running.state, "set_keep_awake", {{"always", false}}).ok());
    EXPECT_TRUE(eventually([&] { return running.released(); }));
    ASSERT_TRUE(dispatch_command(*running.state, "set_keep_awake", {{"always", true}}).ok());
    EXPECT_TRUE(eventually([&] { return running.held(); }));

    stop_service(*running.state);
    // Checked without waiting, so stop_service must have released the lock by the time it returns.
    EXPECT_TRUE(running.released());
    EXPECT_EQ(running.shown(), R"({"always":true,"held":false})") << "the choice outlives a stop";
    // Calls start_service directly, since the folder chosen the first time is still set.
    ASSERT_TRUE(start_service(*running.state).ok());
    EXPECT_TRUE(eventually([&] { return running.held(); })) << "not held after a start again";
}

// Asked once per stretch of transfers, not at each one.
TEST(KeepAwake, ARefusalIsLoggedOnceAndTheServiceGoesOn) {
    Running running(1h);
    running.keep_awake.refuse = true;
    LogCapture log;
    ASSERT_TRUE(running.start().ok());
    // Kept alive to the end of the test, so the second transfer falls within the same stretch and
    // must not cause another request.
    auto first = running.state->transfers()->begin(http_api::TransferDirection::upload, "", 10);
    ASSERT_TRUE(eventually([&] { return running.keep_awake.requests == 1; }));
    {
        auto second = running.state->transfers()->begin(http_api::TransferDirection::upload, "", 10);
    }
    // The request is counted by the fake before the refusal gets back to the service, so the
    // warning may come a moment later and is waited for.
    EXPECT_TRUE(eventually([&] { return log.has("WARN", "vantrel_lib", "启用防休眠失败（不影响服务）: no logind here"); }));
    EXPECT_FALSE(running.state->holds_keep_awake());
    EXPECT_TRUE(running.state->running());
    EXPECT_EQ(running.keep_awake.requests, 1);
    EXPECT_EQ(log.count_containing("启用防休眠失败"), 1u);
}

}  // namespace
}  // namespace vantrel::service

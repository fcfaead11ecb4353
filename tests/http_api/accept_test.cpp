// A listener out of descriptors pauses, backing off, and logs a bounded
// number of lines; it serves again once descriptors are free.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "http_api/accept_failures.h"
#include "support/log_capture.h"
#include "test_server.h"

namespace vantrel::http_api::test {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::LogCapture;

const std::string emfile_text = "Too many open files (os error 24)";

struct FailureStep {
    std::chrono::milliseconds at;  // since the first failure
    std::chrono::milliseconds pause;
    std::optional<std::string> log_text;
};

// Failures at the moments the listener would retry after each pause.
TEST(AcceptFailures, PausesDoubleUpToOneSecondAndLogAtMostOnceASecond) {
    const std::vector<FailureStep> steps = {
        {0ms, 50ms, emfile_text},
        {50ms, 100ms, {}},
        {150ms, 200ms, {}},
        {350ms, 400ms, {}},
        {750ms, 800ms, {}},
        {1550ms, 1000ms, emfile_text + "（自上一条以来另有 4 次失败未记录）"},
        {2550ms, 1000ms, emfile_text},
        {3549ms, 1000ms, {}},
        {4549ms, 1000ms, emfile_text + "（自上一条以来另有 1 次失败未记录）"},
    };
    AcceptFailures failures;
    const auto start = AcceptFailures::Clock::now();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        const auto decision = failures.on_failure(start + step.at, emfile_text);
        EXPECT_EQ(decision.pause, step.pause);
        EXPECT_EQ(decision.log_text, step.log_text);
    }
}

TEST(AcceptFailures, SuccessStartsTheBackoffAgainAndReportsWhatWasLeftOut) {
    AcceptFailures failures;
    const auto start = AcceptFailures::Clock::now();
    EXPECT_EQ(failures.on_success(), std::nullopt);
    (void)failures.on_failure(start, emfile_text);
    (void)failures.on_failure(start + 50ms, emfile_text);
    EXPECT_EQ(failures.on_failure(start + 150ms, emfile_text).pause, 200ms);
    EXPECT_EQ(failures.on_success(), 2u);
    EXPECT_EQ(failures.on_success(), std::nullopt) << "no failure since";
    const auto after = failures.on_failure(start + 300ms, emfile_text);
    EXPECT_EQ(after.pause, 50ms);
    EXPECT_EQ(after.log_text, std::nullopt) << "still within a second of the last line";
    EXPECT_EQ(failures.on_success(), 1u);
    EXPECT_EQ(failures.on_failure(start + 1000ms, emfile_text).log_text, emfile_text);
    EXPECT_EQ(failures.on_success(), 0u) << "a failure, all of them logged";
}

// Accepts fail as they do without descriptors for as long as `exhausted` is
// set. (Exhausting this process's own descriptors would also starve the
// sanitizers, which need a pipe to report.)
TEST(Http, AcceptingWithoutDescriptorsBacksOffAndLogsAtMostOnceASecond) {
    auto exhausted = std::make_shared<std::atomic<bool>>(true);
    auto failed = std::make_shared<std::atomic<int>>(0);
    ServerOptions options = ServedFolder::quick_options();
    options.accept_fault = [exhausted, failed]() -> boost::system::error_code {
        if (!*exhausted) return {};
        ++*failed;
        return {EMFILE, boost::system::system_category()};
    };
    LogCapture log;
    ServedFolder served(options);
    // The kernel completes this connection while the server cannot take it.
    HttpClient waiting(served.port());
    ASSERT_TRUE(waiting.send(testing::make_request("GET", "/ping")));
    std::this_thread::sleep_for(2500ms);
    *exhausted = false;

    const auto failure_lines = log.count_containing("[WARN][vantrel_lib::server] 接受连接失败: " + emfile_text);
    // About seven failures in 2.5 s (50, 100, 200, 400, 800, 1000 ms apart),
    // two or three of them logged, the later ones with the count left out.
    EXPECT_GE(failure_lines, 1u);
    EXPECT_LE(failure_lines, 3u) << "more than one line a second";
    EXPECT_LE(failed->load(), 8) << "accepting did not back off";
    EXPECT_GE(log.count_containing("次失败未记录）"), 1u);

    // Descriptors are free again: the waiting client is served.
    const auto response = waiting.read_response();
    ASSERT_TRUE(response) << "no reply once descriptors were free";
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(log.count_containing("接受连接已恢复"), 1u);
}

}  // namespace
}  // namespace vantrel::http_api::test

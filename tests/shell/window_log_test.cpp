/*
 * Exercises the queue that carries log records from the logging threads to the window. push()
 * stores a record and calls the schedule callback only when no drain is pending; drain() hands out
 * records in order, with the number dropped and whether more remain. While more is true the
 * drainer has to come back by itself, because no further callback announces the rest. The sink
 * connects the logger to such a queue and turns levels into the numbers 1 to 5.
 */
#include "shell/window_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vantrel::shell {
namespace {

TEST(WindowLogQueue, KeepsOrderDropsTheNewestWhenFullAndCountsThem) {
    int scheduled = 0;
    WindowLogQueue queue(3, [&] { ++scheduled; });
    // Five pushes into room for three: records 1 to 3 stay, 4 and 5 are counted as dropped.
    // drain() resets its own count, while total_dropped() keeps the 2.
    for (int i = 1; i <= 5; ++i) queue.push({"record " + std::to_string(i), 3});
    EXPECT_EQ(scheduled, 1) << "one drain per burst";

    auto drained = queue.drain();
    ASSERT_EQ(drained.records.size(), 3u);
    EXPECT_EQ(drained.records[0].message, "record 1");
    EXPECT_EQ(drained.records[2].message, "record 3");
    EXPECT_EQ(drained.dropped, 2u);

    queue.push({"record 6", 5});
    EXPECT_EQ(scheduled, 2) << "the next record after a drain schedules again";
    drained = queue.drain();
    ASSERT_EQ(drained.records.size(), 1u);
    EXPECT_EQ(drained.records[0].level, 5);
    EXPECT_EQ(drained.dropped, 0u);
    EXPECT_EQ(queue.total_dropped(), 2u);
    EXPECT_TRUE(queue.drain().records.empty());
}

TEST(WindowLogQueue, DrainsABurstInSlicesWithoutSchedulingAgain) {
    int scheduled = 0;
    WindowLogQueue queue(10, [&] { ++scheduled; });
    for (int i = 1; i <= 5; ++i) queue.push({std::to_string(i), 2});
    std::vector<std::string> seen;
    std::vector<bool> more;
    // The turns give 1 and 2, then 3 and 4, then 5 and 6. Record 6 joins the three left after the
    // first turn, so only the last turn empties the queue and reports no more.
    for (int turn = 0; turn < 3; ++turn) {
        auto drained = queue.drain(2);
        for (const auto& record : drained.records) seen.push_back(record.message);
        more.push_back(drained.more);
        if (turn == 0) queue.push({"6", 2});  // arrives while the burst is drained
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(scheduled, 1) << "the drainer itself comes back for the rest";
}

TEST(WindowLogQueue, RecordsFromManyThreadsKeepEachThreadsOrder) {
    constexpr int threads = 4;
    constexpr int per_thread = 2000;
    std::atomic<int> scheduled{0};
    // Room for all 8000 records, so nothing is dropped even if the writers finish before the first
    // drain.
    WindowLogQueue queue(threads * per_thread, [&] { ++scheduled; });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&queue, t] {
            for (int i = 0; i < per_thread; ++i) queue.push({std::to_string(t) + ":" + std::to_string(i), 1});
        });
    }
    std::vector<WindowRecord> seen;
    // The main loop drains while the writers push.
    while (seen.size() < threads * per_thread) {
        auto drained = queue.drain();
        EXPECT_EQ(drained.dropped, 0u);
        seen.insert(seen.end(), drained.records.begin(), drained.records.end());
        if (drained.records.empty()) std::this_thread::yield();
    }
    for (auto& writer : writers) writer.join();
    std::vector<int> next(threads, 0);
    for (const auto& record : seen) {
        // One character is enough for the thread number because there are fewer than ten threads.
        // Records of different threads may interleave; next checks the sequence of each thread on
        // its own.
        const int t = std::stoi(record.message.substr(0, 1));
        EXPECT_EQ(record.message, std::to_string(t) + ":" + std::to_string(next[t]));
        ++next[t];
    }
    EXPECT_GE(scheduled.load(), 1);
}

TEST(WindowLogSink, EveryLoggedRecordReachesTheQueueWithItsLevel) {
    auto queue = std::make_shared<WindowLogQueue>(100, [] {});
    auto sink = std::make_shared<WindowLogSink>(queue);
    logging::add_sink(sink);
    logging::trace(logging::Target::lib, "t {}", 1);
    logging::debug(logging::Target::server, "d");
    logging::info(logging::Target::lib, "收到启动备份服务请求");
    logging::warn(logging::Target::migrate, "w");
    logging::error(logging::Target::page, "e");
    // Removed before the last record is logged, so "after removal" must be missing from the
    // drained list.
    logging::remove_sink(sink);
    logging::info(logging::Target::lib, "after removal");

    const auto drained = queue->drain();
    std::vector<std::pair<std::string, int>> got;
    for (const auto& record : drained.records) got.emplace_back(record.message, record.level);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                       {"t 1", 1}, {"d", 2}, {"收到启动备份服务请求", 3}, {"w", 4}, {"e", 5}}));
}

TEST(WindowLogSink, BridgeLevelsRoundTrip) {
    for (int number = 1; number <= 5; ++number) {
        const auto level = level_from_bridge(number);
        ASSERT_TRUE(level);
        EXPECT_EQ(bridge_level(*level), number);
    }
    EXPECT_FALSE(level_from_bridge(0));
    EXPECT_FALSE(level_from_bridge(6));
}

}  // namespace
}  // namespace vantrel::shell

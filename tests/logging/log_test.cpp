/*
 * Checks the exact text of log lines and what the sinks do with them. The formatter is called
 * directly with a fixed time, while the other tests log through the level functions and look at
 * what reached a capture, a size-limited file or an installed file. The size tests add their sink
 * before logging and remove it before they read the file back.
 */
#include "logging/log.h"

#include <gtest/gtest.h>

#include <spdlog/details/log_msg.h>

#include "logging/size_limited_file_sink.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vantrel::logging {
namespace {

using testing::TempDir;

TEST(LogLine, HasZeroPaddedLocalStampLevelAndTarget) {
    std::tm stamp{};
    // std::tm counts years from 1900 and months from 0, so month 2 is March and comes out as 03.
    stamp.tm_year = 2026 - 1900;
    stamp.tm_mon = 2;
    stamp.tm_mday = 2;
    stamp.tm_hour = 9;
    stamp.tm_min = 5;
    stamp.tm_sec = 3;
    EXPECT_EQ(format_line(stamp, Level::info, "vantrel_lib", "收到启动备份服务请求"),
              "[2026-03-02][09:05:03][INFO][vantrel_lib] 收到启动备份服务请求\n");
}

TEST(LogLine, EveryLevelAndTargetIsWritten) {
    testing::LogCapture log;
    error(Target::lib, "e {}", 1);
    warn(Target::server, "w");
    info(Target::consistency, "i");
    debug(Target::migrate, "d");
    trace(Target::lib, "t");
    // The captured lines carry no time stamp, so they can be compared whole whatever the clock
    // says.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[ERROR][vantrel_lib] e 1", "[WARN][vantrel_lib::server] w",
                                                     "[INFO][vantrel_lib::consistency] i",
                                                     "[DEBUG][vantrel_lib::migrate] d", "[TRACE][vantrel_lib] t"}));
}

TEST(LogFile, StartsAnewBeforeALineWouldPassTheLimit) {
    TempDir dir;
    const auto path = dir / "vantrel.log";
    // Each line is 22 (stamp) + 6 ("[INFO]") + 13 ("[vantrel_lib]") + 1 + 8 + 1 = 51 bytes.
    constexpr std::uint64_t line_size = 51;
    // The limit is 102 bytes. Two lines fill it exactly; a third would make 153, so the file
    // starts over and holds that line alone.
    auto sink = SizeLimitedFileSink::open(path, 2 * line_size);
    ASSERT_TRUE(sink.ok());
    add_sink(*sink);
    info(Target::lib, "line-001");
    info(Target::lib, "line-002");
    EXPECT_EQ(std::filesystem::file_size(path), 2 * line_size) << "exactly at the limit is kept";
    info(Target::lib, "line-003");
    remove_sink(*sink);

    const std::string content = testing::read_file(path);
    EXPECT_EQ(content.size(), line_size);
    EXPECT_NE(content.find("line-003"), std::string::npos);
    EXPECT_EQ(content.find("line-001"), std::string::npos);
}

TEST(LogFile, AnOversizedFirstLineIsStillWritten) {
    TempDir dir;
    const auto path = dir / "vantrel.log";
    auto sink = SizeLimitedFileSink::open(path, 10);
    ASSERT_TRUE(sink.ok());
    add_sink(*sink);
    // The stamp alone is 22 bytes, so both lines exceed the limit of 10 and the second replaces
    // the first.
    info(Target::lib, "longer than the limit");
    info(Target::lib, "second");
    remove_sink(*sink);
    const std::string content = testing::read_file(path);
    EXPECT_EQ(content.find("longer"), std::string::npos);
    EXPECT_NE(content.find("second"), std::string::npos);
}

TEST(LogInstall, CreatesTheLogFolder) {
    TempDir dir;
    // Neither "state" nor "app" exists in the fresh folder, so install has to create both levels
    // before the file can be opened.
    ASSERT_TRUE(install(Outputs{false, dir / "state" / "app" / "vantrel.log"}).ok());
    info(Target::lib, "installed");
    EXPECT_NE(testing::read_file(dir / "state" / "app" / "vantrel.log").find("installed"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::logging

/*
 * Checks that the write and read loops carry on through short transfers and interruptions, and
 * that descriptors close and change hands as they should. The loop tests pass scripted_write or
 * scripted_read in place of a system call, with -1 as the descriptor because both ignore it. Both
 * take each outcome from take_step and share the script, the position in it and the byte buffers
 * at namespace level. start_script resets all of these, so it comes before each scripted call, and
 * to_read is filled after it. The remaining tests use real files, a socket pair and a pipe.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

// A scripted system call: each step either moves at most `bytes` or fails
// with `error`. Steps run out into whole transfers. One script at a time.
struct Step {
    std::size_t bytes = 0;
    // When this is not 0 it wins and `bytes` is ignored.
    int error = 0;
};
std::vector<Step> script;
// Also tells a test how many scripted steps were used up: 0 means that no call was made.
std::size_t next_step = 0;
std::string written;
std::string to_read;

// The size the next step allows, or -1 with errno set.
ssize_t take_step(std::size_t wanted) {
    // With an empty script each call moves all it was asked to, so a loop under test can still
    // finish once its steps are used up.
    if (next_step >= script.size()) return static_cast<ssize_t>(wanted);
    const Step step = script[next_step++];
    if (step.error != 0) {
        errno = step.error;
        return -1;
    }
    return static_cast<ssize_t>(std::min(wanted, step.bytes));
}

ssize_t scripted_write(int, const void* data, std::size_t size) {
    const ssize_t allowed = take_step(size);
    // The check keeps -1 out of the cast, where it would become a huge length.
    if (allowed > 0) written.append(static_cast<const char*>(data), static_cast<std::size_t>(allowed));
    return allowed;
}

ssize_t scripted_read(int, void* buffer, std::size_t size) {
    // Once to_read is drained the wanted size is 0, so with no steps left the call returns 0,
    // which a reader takes as the end of the file.
    const ssize_t allowed = take_step(std::min(size, to_read.size()));
    if (allowed > 0) {
        std::memcpy(buffer, to_read.data(), static_cast<std::size_t>(allowed));
        // What was handed out is removed, so the next read goes on where this one stopped.
        to_read.erase(0, static_cast<std::size_t>(allowed));
    }
    return allowed;
}

void start_script(std::vector<Step> steps) {
    script = std::move(steps);
    next_step = 0;
    written.clear();
    to_read.clear();
}

struct WriteCase {
    const char* name;
    std::vector<Step> steps;
    bool ok;
    std::size_t kept;  // bytes written before the end
};

TEST(WriteAll, GoesOnAfterShortWritesAndInterruptionsAndStopsAtAnError) {
    const std::string data = "0123456789abcdef";
    // In the third case 3 and 5 bytes go out around two interruptions, then the script is over and
    // the last 8 go at once: 3 + 5 + 8 = 16. In the fourth, 7 bytes are kept before the failure.
    const WriteCase cases[] = {
        {"whole at once", {}, true, 16},
        {"one byte at a time", std::vector<Step>(16, Step{1, 0}), true, 16},
        {"short, interrupted, short", {{3, 0}, {0, EINTR}, {5, 0}, {0, EINTR}}, true, 16},
        {"disk full after a short write", {{7, 0}, {0, ENOSPC}}, false, 7},
        {"input/output error at once", {{0, EIO}}, false, 0},
    };
    for (const auto& c : cases) {
        start_script(c.steps);
        const Status result = write_all(-1, data, scripted_write);
        EXPECT_EQ(result.ok(), c.ok) << c.name;
        EXPECT_EQ(written, data.substr(0, c.kept)) << c.name;
        if (!c.ok) {
            // Each failing case ends with its error step, so the last step holds the code to
            // expect.
            EXPECT_EQ(result.error().code, c.steps.back().error) << c.name;
        }
    }
}

TEST(WriteAll, WritesNothingForAnEmptyRange) {
    // The only step is a failure, so a single call would show both in the result and in next_step.
    start_script({{0, EIO}});
    EXPECT_TRUE(write_all(-1, "", scripted_write).ok());
    EXPECT_EQ(next_step, 0u);
}

struct ReadCase {
    const char* name;
    std::string content;
    std::vector<Step> steps;
    std::size_t limit;
    int error;  // 0: the content is read whole
};

TEST(ReadAll, ReadsToTheEndThroughShortReadsAndInterruptionsWithinItsLimit) {
    const std::string big(200 * 1024, 'x');
    // EFBIG comes from no step: it is the reader's own answer once the content passes the limit,
    // while 5 bytes against a limit of 5 still pass.
    const ReadCase cases[] = {
        {"empty", "", {}, no_read_limit, 0},
        {"larger than one piece", big, {}, no_read_limit, 0},
        {"short and interrupted", "hello, world", {{2, 0}, {0, EINTR}, {1, 0}, {0, EINTR}}, no_read_limit, 0},
        {"exactly the limit", "12345", {}, 5, 0},
        {"one byte past the limit", "123456", {}, 5, EFBIG},
        {"past the limit in a later piece", big, {}, 100 * 1024, EFBIG},
        {"error after a short read", "hello", {{2, 0}, {0, EIO}}, no_read_limit, EIO},
    };
    for (const auto& c : cases) {
        start_script(c.steps);
        to_read = c.content;
        const auto result = read_all(-1, c.limit, scripted_read);
        if (c.error == 0) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().message;
            EXPECT_EQ(*result, c.content) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().code, c.error) << c.name;
        }
    }
}

TEST(ReadFile, ReadsAFileWholeAndNamesTheErrorOfAMissingOne) {
    testing::TempDir dir;
    testing::write_file(dir / "empty", "");
    testing::write_file(dir / "text", "line one\nline two\n");
    auto empty = read_file(dir / "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    auto text = read_file(dir / "text");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "line one\nline two\n");
    auto missing = read_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    auto too_long = read_file(dir / "text", 4);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().code, EFBIG);
}

TEST(SendAll, FailsWithEpipeInsteadOfASignalWhenThePeerIsGone) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd mine(pair[0]);
    UniqueFd theirs(pair[1]);
    ASSERT_TRUE(write_all(mine.get(), "hello", send_without_signal).ok());
    // A failed read gives an empty string, so the comparison below fails instead of a string being
    // built from a negative length.
    auto got = [&] {
        char buffer[16];
        const ssize_t n = ::read(theirs.get(), buffer, sizeof buffer);
        return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }();
    EXPECT_EQ(got, "hello");
    ASSERT_TRUE(theirs.close().ok());
    const Status sent = write_all(mine.get(), "anyone there?", send_without_signal);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, EPIPE);
}

TEST(UniqueFd, ClosesWhenItGoesAndHandsOverWhenMoved) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    UniqueFd reader(pipe_ends[0]);
    {
        UniqueFd writer(pipe_ends[1]);
        // Just one of the two may own the descriptor, or it would be closed twice. If it stayed
        // open after this block, read_all below would wait for an end that never comes.
        UniqueFd moved = std::move(writer);
        EXPECT_FALSE(writer.valid());
        EXPECT_TRUE(moved.valid());
        ASSERT_TRUE(write_all(moved.get(), "x").ok());
    }
    // The only write end is closed: the read sees the end of the file after the byte.
    auto rest = read_all(reader.get());
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "x");
}

}  // namespace
}  // namespace vantrel

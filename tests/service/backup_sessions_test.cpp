// Backup sessions: the uploads of one address, their two log lines, their
// history file and its bound, and the command that shows them.
#include "service/backup_sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue_snapshots.h"
#include "service/commands.h"
#include "service/notices.h"
#include "support/catalogue_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "test_service.h"

namespace vantrel::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using testing::eventually;
using testing::LogCapture;
using testing::TempDir;

// In seconds, like the times in the records, so the history cases can place an end time a whole
// number of days back.
constexpr std::int64_t day = 24 * 60 * 60;
// The present moment for the whole suite: FakeClock starts here and bounded_history gets it as its
// second argument, so expected times are exact numbers rather than ranges.
constexpr std::int64_t now_seconds = 1'800'000'000;

// A clock that moves only when told to.
struct FakeClock {
    std::mutex mutex;  // guards at: the sessions read it from any thread
    Clock::time_point at = Clock::time_point(std::chrono::seconds(now_seconds));

    // Moving the clock does not by itself end a session. Where a test wants one to end, it calls
    // tick() afterwards, and the session is then measured against the new time.
    void advance(std::chrono::seconds by) {
        std::lock_guard lock(mutex);
        at += by;
    }
    // The returned function points back into this clock, so the clock must outlive whatever holds
    // it. The tests declare the clock before the sessions, which destroys it after them.
    std::function<Clock::time_point()> reader() {
        return [this] {
            std::lock_guard lock(mutex);
            return at;
        };
    }
};

// Expected log lines and JSON below spell out both of these texts again, so a change here has to
// be made there too.
const upload::UploadPeer phone{"192.168.1.23", "VantrelPhone/2.1 (Android 14)"};

SessionRecord ended_at(std::int64_t at) {
    SessionRecord record;
    record.address = "10.0.0." + std::to_string(at % 250);
    record.started_at = at - 60;
    record.last_upload_at = at;
    record.ended_at = at;
    return record;
}

// Parsing throws on text that is not complete JSON, so a history that was only partly written
// fails the test that reads it.
nlohmann::json history_file(const fs::path& file) { return nlohmann::json::parse(testing::read_file(file)); }

// Sends one part with a chosen user agent, the text a session shows beside the address. When no
// reply arrives the result is an empty string, so the caller's comparison fails with a readable
// difference instead of reading an absent reply.
std::string upload_with_agent(std::uint16_t port, const testing::ItemPart& part, const std::string& user_agent) {
    const auto body = testing::item_part_body(part);
    const auto reply = testing::http_request(
        port, "POST", "/upload", "content-type: " + body.content_type() + "\r\nuser-agent: " + user_agent + "\r\n",
        std::string_view(body.body()));
    return reply ? reply->body : std::string();
}

// The pattern has to cover the whole line, level and target included, so extra text at the end of
// a line counts as a mismatch. That is stricter than count_containing and suits lines in which one
// figure cannot be known beforehand.
std::vector<std::string> lines_matching(const LogCapture& log, const std::string& pattern) {
    std::vector<std::string> found;
    const std::regex wanted(pattern);
    for (const auto& line : log.lines()) {
        if (std::regex_match(line, wanted)) found.push_back(line);
    }
    return found;
}

// Runs on the real clock through a real server, so the end of a session is waited for with
// eventually() rather than provoked with tick(). Two accepted parts of one photo and one refused
// part have to end up in a single session.
TEST(BackupSessions, AClientsUploadsThroughTheServerMakeOneSessionWithItsLinesAndHistory) {
    TempDir dir;
    test::FakeKeepAwake keep_awake;
    auto environment = test::test_environment(keep_awake);
    // Short enough for the test to wait out, yet the three uploads below must follow one another
    // within it, or they would fall into separate sessions and the count of one start would fail.
    environment.session_end_time = 300ms;
    environment.sessions_file = dir / "state" / "sessions.json";
    std::mutex told_mutex;  // guards told: the sessions end on the chores' thread
    std::vector<Notice> told;
    // The hook refers to told_mutex and told by reference. Both are declared before the state, so
    // they still exist while the state is being destroyed.
    environment.notices.send = [&](const Notice& notice) {
        std::lock_guard lock(told_mutex);
        told.push_back(notice);
    };
    ServiceState state(std::move(environment));
    const fs::path folder = dir / "backup";
    fs::create_directories(folder);
    LogCapture log;
    ASSERT_TRUE(set_folder(state, folder.string()).ok());
    ASSERT_TRUE(start_service(state).ok());
    const std::uint16_t port = *state.bound_port();
    const std::string agent = "VantrelPhone/2.1 (Android 14)";

    ASSERT_EQ(upload_with_agent(port, test::photo_part("a", "2", "a preview"), agent), test::acknowledged("a.JPG"));
    ASSERT_EQ(upload_with_agent(port, test::photo_part("a", "1", "a full image"), agent), test::acknowledged("a.JPG"));
    EXPECT_TRUE(log.has("INFO", "vantrel_lib", "备份会话开始: 设备 127.0.0.1 (VantrelPhone/2.1 (Android 14))"));
    // The staging folder turned into a file: the store cannot stage, the
    // phone reads its usual 1006, and the session keeps the store's reason.
    fs::remove_all(folder / "staging");
    testing::write_file(folder / "staging", "not a folder");
    ASSERT_EQ(upload_with_agent(port, test::photo_part("b", "2", "b preview"), agent),
              R"({"code":1006,"error":"Database update failed"})");

    // The history is read right after this wait, without a wait of its own, so the file has to be
    // in place by the time the end line is logged.
    ASSERT_TRUE(eventually([&] { return log.count_containing("备份会话结束") == 1; })) << "the session never ended";
    EXPECT_EQ(log.count_containing("备份会话开始"), 1u);
    // The seconds are left open because the clock is real; the other figures are exact. 21 B is
    // the 9 bytes of "a preview" plus the 12 of "a full image", which together make one item. The
    // 9 bytes of the refused "b preview" are not counted.
    EXPECT_EQ(lines_matching(log, R"(\[INFO\]\[vantrel_lib\] 备份会话结束: 设备 127\.0\.0\.1, 1 项, 21 B, )"
                                  R"(用时 \d+ 秒, 失败 1 项)")
                  .size(),
              1u);

    const auto history = history_file(dir / "state" / "sessions.json");
    ASSERT_EQ(history["sessions"].size(), 1u) << history.dump();
    const auto& record = history["sessions"][0];
    EXPECT_EQ(record["address"], "127.0.0.1");
    EXPECT_EQ(record["user_agent"], agent);
    EXPECT_EQ(record["items"], 1);
    EXPECT_EQ(record["bytes"], 21);
    EXPECT_EQ(record["replaced"], 0);
    EXPECT_EQ(record["failure_count"], 1);
    ASSERT_EQ(record["failures"].size(), 1u);
    EXPECT_EQ(record["failures"][0]["name"], "b.JPG");
    const std::string reason = record["failures"][0]["reason"];
    // The system's own text for a path that runs through a plain file. The phone was told just the
    // general 1006, so this shows that the record carries the detail the reply leaves out.
    EXPECT_NE(reason.find("Not a directory"), std::string::npos) << reason;
    // Times are whole seconds and this session can begin and end within the same one, so equal
    // values must pass.
    EXPECT_LE(record["started_at"].get<std::int64_t>(), record["ended_at"].get<std::int64_t>());
    EXPECT_LE(record["started_at"].get<std::int64_t>(), record["failures"][0]["at"].get<std::int64_t>());
    // Takes the lock for each look and lets it go again, so the chores' thread can add its notice
    // between two polls.
    const auto told_count = [&] {
        std::lock_guard lock(told_mutex);
        return told.size();
    };
    ASSERT_TRUE(eventually([&] { return told_count() == 1; })) << "the finished session is told on the desktop";
    {
        std::lock_guard lock(told_mutex);
        EXPECT_EQ(told[0].kind, NoticeKind::session_finished);
        EXPECT_EQ(told[0].summary, finished_session_notice(1, 21, 0, 0).summary);
        EXPECT_TRUE(told[0].body.starts_with("1 项")) << told[0].body;
    }

    // The next upload opens a new session; a stop ends it at once.
    ASSERT_EQ(upload_with_agent(port, test::photo_part("c", "2", "c"), agent), R"({"code":1006,"error":"Database update failed"})");
    // Nothing is waited for after this call: the end line and the second history entry must be
    // there when it returns. The staging path is still a plain file, so this session consists of
    // one refusal.
    stop_service(state);
    EXPECT_EQ(log.count_containing("备份会话开始"), 2u);
    EXPECT_EQ(log.count_containing("备份会话结束"), 2u);
    EXPECT_EQ(history_file(dir / "state" / "sessions.json")["sessions"].size(), 2u);
    std::lock_guard lock(told_mutex);
    EXPECT_EQ(told.size(), 1u) << "a session of refusals only is not told as finished";
}

// Checks each figure of the end line against a clock moved by hand, then the same figures in the
// record that the hook receives.
TEST(BackupSessions, LogsTheEndWithItsFiguresAndTellsTheHook) {
    TempDir dir;
    FakeClock clock;
    BackupSessions sessions({dir / "sessions.json", 5min, clock.reader()});
    std::vector<SessionRecord> told;
    // The test reads this vector after tick() with neither a lock nor a wait, so the hook has to
    // have run by the time tick() returns.
    sessions.set_on_session_ended([&told](const SessionRecord& record) { told.push_back(record); });
    LogCapture log;

    for (int i = 0; i < 12; ++i) {
        sessions.part_accepted(phone, 1'000'000, false, false);
        // The third argument marks the part that completes an item, so twelve rounds of two parts
        // make 12 items. Each round brings 2,933,333 bytes, which gives 35,199,996; the extra byte
        // in the first four rounds makes it 35,200,000. The last argument marks a replaced
        // original, true in two rounds.
        sessions.part_accepted(phone, 1'933'333 + (i < 4 ? 1 : 0), true, i < 2);
        clock.advance(10s);
    }
    // Twelve rounds of 10 seconds and these 70 put the refusal at second 190, the 3 minutes 10
    // seconds in the end line.
    clock.advance(70s);
    sessions.part_refused(phone, "IMG_0013.JPG", "the backup disk takes no writes");
    // The end time counts from the latest part, and a refused one counts too. At 299 seconds of
    // silence the session is still open; at exactly 300, the five minutes given above, it ends.
    clock.advance(299s);
    sessions.tick();
    EXPECT_EQ(sessions.current().size(), 1u) << "ended before its end time";
    clock.advance(1s);
    sessions.tick();
    EXPECT_TRUE(sessions.current().empty());

    EXPECT_TRUE(log.has("INFO", "vantrel_lib", "备份会话开始: 设备 192.168.1.23 (VantrelPhone/2.1 (Android 14))"));
    EXPECT_TRUE(log.has("INFO", "vantrel_lib",
                        "备份会话结束: 设备 192.168.1.23, 12 项, 35.2 MB, 用时 3 分 10 秒, 失败 1 项, 替换原件 2 项"));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].items, 12u);
    EXPECT_EQ(told[0].bytes, 35'200'000u);
    EXPECT_EQ(told[0].replaced, 2u);
    EXPECT_EQ(told[0].failure_count, 1u);
    // The session ends at its latest part, not when tick() notices: 190 seconds, without the 300
    // of silence.
    EXPECT_EQ(told[0].ended_at - told[0].started_at, 190);
}

// Calls bounded_history directly, with no file involved. The limit of a year is inclusive: a
// session that ended exactly 365 days ago, 31,536,000 seconds, is kept, and one that ended a day
// earlier is dropped.
TEST(BackupSessions, TheHistoryKeepsTheLastThousandSessionsOfTheLastYear) {
    std::vector<SessionRecord> thousand_and_one;
    // Counts down so that the oldest comes first: end times run from now_seconds - 1000 to
    // now_seconds, which is 1001 records, one more than the history holds.
    for (int i = 1000; i >= 0; --i) thousand_and_one.push_back(ended_at(now_seconds - i));
    const struct {
        std::string label;
        std::vector<SessionRecord> records;
        std::vector<std::int64_t> kept;  // their end times; empty: the count below decides
        std::size_t count;
    } cases[] = {
        {"none", {}, {}, 0},
        {"a year old stays, older goes",
         {ended_at(now_seconds - 366 * day), ended_at(now_seconds - 365 * day), ended_at(now_seconds)},
         {now_seconds - 365 * day, now_seconds},
         2},
        {"the oldest of 1001 goes", thousand_and_one, {}, 1000},
        {"out of order, sorted by end", {ended_at(now_seconds), ended_at(now_seconds - 5)}, {now_seconds - 5, now_seconds}, 2},
    };
    for (const auto& c : cases) {
        const auto kept = bounded_history(c.records, now_seconds);
        EXPECT_EQ(kept.size(), c.count) << c.label;
        std::vector<std::int64_t> times;
        for (const auto& record : kept) times.push_back(record.ended_at);
        // Two cases list no times. For "none" the count of 0 says everything, and the long case is
        // checked by its two ends below.
        if (!c.kept.empty()) {
            EXPECT_EQ(times, c.kept) << c.label;
        }
        // Picks out the long case. Of the 1001 records the one at now_seconds - 1000 is gone, so
        // the first left is at now_seconds - 999 and the newest is untouched.
        if (c.count == 1000) {
            EXPECT_EQ(times.front(), now_seconds - 999) << c.label;
            EXPECT_EQ(times.back(), now_seconds) << c.label;
        }
    }
}

TEST(BackupSessions, TheFileHoldsTheBoundAfterASessionEnds) {
    TempDir dir;
    FakeClock clock;
    nlohmann::json sessions_json = nlohmann::json::array();
    // Writes 1001 records with end times from now_seconds - 1001 to now_seconds - 1, oldest first,
    // under the same keys that a finished session has in the answer to get_sessions.
    for (int i = 1001; i >= 1; --i) {
        sessions_json.push_back({{"address", "10.0.0.1"}, {"user_agent", ""}, {"started_at", now_seconds - i},
                                 {"ended_at", now_seconds - i}, {"items", 1}, {"bytes", 1}, {"replaced", 0},
                                 {"failures", nlohmann::json::array()}, {"failure_count", 0}});
    }
    // Past the year: goes at the first read, leaving 1000; the new session
    // then pushes out the oldest of them.
    sessions_json[0]["ended_at"] = now_seconds - 400 * day;
    // Written before the sessions object exists, so the file is there whenever its first read
    // comes.
    testing::write_file(dir / "sessions.json", nlohmann::json{{"sessions", sessions_json}}.dump());
    BackupSessions sessions({dir / "sessions.json", 1s, clock.reader()});
    sessions.part_accepted(phone, 5, true, false);
    clock.advance(2s);
    sessions.tick();

    const auto kept = history_file(dir / "sessions.json")["sessions"];
    ASSERT_EQ(kept.size(), 1000u);
    // Once the overaged record is gone, the rest run from now_seconds - 1000 to now_seconds - 1.
    // The new session makes 1001, so the one at now_seconds - 1000 goes and this becomes the
    // first.
    EXPECT_EQ(kept[0]["ended_at"], now_seconds - 999);
    EXPECT_EQ(kept[999]["address"], "192.168.1.23");
    // The time of the upload, although the clock already stood two seconds later when tick()
    // closed the session.
    EXPECT_EQ(kept[999]["ended_at"], now_seconds);
}

TEST(BackupSessions, ADamagedHistoryIsSetAsideAndANewOneBegins) {
    TempDir dir;
    FakeClock clock;
    // The text stops in the middle of a record, as after a write that was cut off, so it cannot be
    // parsed.
    testing::write_file(dir / "sessions.json", "{\"sessions\": [ {\"address\": ");
    LogCapture log;
    BackupSessions sessions({dir / "sessions.json", 1s, clock.reader()});
    sessions.part_refused(phone, "a.JPG", "No space left on device (os error 28)");
    clock.advance(2s);
    sessions.tick();

    // Kept byte for byte under the new name, so that the earlier sessions can still be looked at
    // by hand.
    EXPECT_EQ(testing::read_file(dir / "sessions.json.damaged"), "{\"sessions\": [ {\"address\": ");
    const auto kept = history_file(dir / "sessions.json")["sessions"];
    ASSERT_EQ(kept.size(), 1u);
    // A session made up of refusals alone still goes into the history, together with its reason,
    // even though the desktop is not told of such a session.
    EXPECT_EQ(kept[0]["failures"][0]["reason"], "No space left on device (os error 28)");
    EXPECT_EQ(log.count_containing("[WARN][vantrel_lib] 备份会话记录无法读取，已另存为 "), 1u);
}

// A session that stored something leaves a copy of the catalogue behind
// once it ends; the next one within a day does not take another.
TEST(BackupSessions, AnEndedSessionTakesTheDaysCatalogueSnapshot) {
    TempDir dir;
    test::FakeKeepAwake keep_awake;
    auto environment = test::test_environment(keep_awake);
    environment.session_end_time = 300ms;
    ServiceState state(std::move(environment));
    const fs::path folder = dir / "backup";
    fs::create_directories(folder);
    LogCapture log;
    ASSERT_TRUE(set_folder(state, folder.string()).ok());
    ASSERT_TRUE(start_service(state).ok());
    const std::uint16_t port = *state.bound_port();

    test::upload_photo(port, "PHONE-1");
    ASSERT_TRUE(eventually([&] { return catalogue::list_catalogue_snapshots(folder).size() == 1; }))
        << "no snapshot after the session's end";
    // Taking the first element is sound because the ASSERT above leaves the test unless there is
    // exactly one snapshot.
    const auto snapshot = catalogue::list_catalogue_snapshots(folder)[0].path;
    EXPECT_EQ(testing::read_ids(snapshot), std::vector<std::string>{"PHONE-1"});
    // Logged once the file is in place.
    EXPECT_TRUE(eventually([&] { return log.count_containing("数据库快照已保存: " + snapshot.filename().string()) == 1; }));

    test::upload_photo(port, "PHONE-2");
    // Waits for the second session to end before the chores are run. Without this they could run
    // while it was still open, and finding a single snapshot would prove nothing.
    ASSERT_TRUE(eventually([&] { return log.count_containing("备份会话结束") == 2; }));
    // The chores look at the flag on their next round after the session's end.
    state.housekeeping().run_all_now();
    EXPECT_EQ(catalogue::list_catalogue_snapshots(folder).size(), 1u) << "one a day";
    // A second snapshot written over the first would leave the number of files at one, so the log
    // line is counted as well.
    EXPECT_EQ(log.count_containing("数据库快照已保存"), 1u) << "not even one under the same name";
}

TEST(BackupSessions, AnUnwritableHistoryIsLoggedAndTheSessionsGoOn) {
    TempDir dir;
    FakeClock clock;
    // With a plain file named "state" in the way, the folder for sessions.json cannot be created
    // and the write has to fail.
    testing::write_file(dir / "state", "a file where the folder should be");
    LogCapture log;
    BackupSessions sessions({dir / "state" / "sessions.json", 1s, clock.reader()});
    sessions.part_accepted(phone, 5, true, false);
    clock.advance(2s);
    sessions.tick();
    EXPECT_EQ(log.count_containing("[WARN][vantrel_lib] 备份会话记录写入失败: "), 1u);
    // This answer cannot come from the disk, as no sessions.json can exist below a plain file. The
    // finished session is therefore still held in memory after the failed write.
    EXPECT_EQ(sessions.history().size(), 1u);
}

// Leaves one session closed and another open, then compares the complete answer. The clock makes
// every time and the rate exact.
TEST(BackupSessions, GetSessionsAnswersTheOpenTheRecentAndEachAddressesLastBackup) {
    TempDir dir;
    FakeClock clock;
    BackupSessions sessions({dir / "sessions.json", 5min, clock.reader()});
    sessions.part_accepted({"10.0.0.7", "Old/1"}, 100, true, false);
    // Ten minutes exceed the end time of five, so the tick closes the first session. Its ended_at
    // stays at t0, the time of its upload, and the next session opens at t1, 600 seconds later.
    clock.advance(10min);
    sessions.tick();
    sessions.part_accepted(phone, 4000, true, true);
    sessions.part_refused(phone, "b.HEIC", "Read-only file system (os error 30)");
    clock.advance(20s);
    // Adds bytes without completing an item: the open session then has 5000 bytes and still one
    // item. It also moves last_upload_at to t1 + 20.
    sessions.part_accepted(phone, 1000, false, false);

    const std::int64_t t0 = now_seconds;
    const std::int64_t t1 = now_seconds + 600;
    using Json = nlohmann::ordered_json;
    // An ordered type, because the answers are compared as text and the order of the keys is part
    // of that. The rate is 5000 bytes over 20 elapsed seconds, 250.0. Devices come with the latest
    // backup first, and an open session already counts as one.
    const Json expected = {
        {"current", Json::array({Json{{"address", "192.168.1.23"},
                                      {"user_agent", "VantrelPhone/2.1 (Android 14)"},
                                      {"started_at", t1},
                                      {"last_upload_at", t1 + 20},
                                      {"elapsed_seconds", 20},
                                      {"items", 1},
                                      {"bytes", 5000},
                                      {"replaced", 1},
                                      {"rate", 250.0},
                                      {"failures", Json::array({Json{{"name", "b.HEIC"},
                                                                     {"reason", "Read-only file system (os error 30)"},
                                                                     {"at", t1}}})},
                                      {"failure_count", 1}}})},
        {"recent", Json::array({Json{{"address", "10.0.0.7"},
                                     {"user_agent", "Old/1"},
                                     {"started_at", t0},
                                     {"ended_at", t0},
                                     {"items", 1},
                                     {"bytes", 100},
                                     {"replaced", 0},
                                     {"failures", Json::array()},
                                     {"failure_count", 0}}})},
        {"devices", Json::array({Json{{"address", "192.168.1.23"}, {"last_backup_at", t1 + 20}},
                                 Json{{"address", "10.0.0.7"}, {"last_backup_at", t0}}})},
    };
    EXPECT_EQ(sessions.overview().dump(), expected.dump());

    // The command answers the same shape from the state's own sessions.
    test::FakeKeepAwake keep_awake;
    // This state has sessions of its own and has seen no upload, so its three lists are empty
    // arrays rather than null or left out.
    ServiceState state(test::test_environment(keep_awake));
    const auto answered = dispatch_command(state, "get_sessions", {});
    ASSERT_TRUE(answered.ok()) << answered.error().message;
    EXPECT_EQ(answered->dump(), R"({"current":[],"recent":[],"devices":[]})");
}

TEST(BackupSessions, TextsThePhoneChoosesAreBoundedValidAndOnOneLine) {
    // The single leading letter shifts the two-byte letters to odd offsets, so one of them
    // occupies bytes 199 and 200, counted from 0. A limit of 200 bytes would cut that letter in
    // half, so the text has to stop at 199.
    std::string two_byte_letters = "a";
    for (int i = 0; i < 150; ++i) two_byte_letters += "\xc3\xa9";  // é
    // Log lines contain these texts, so a line break would split one entry in two. The line break
    // and the escape character each become a space, a byte that is not UTF-8 becomes the
    // replacement character U+FFFD, and printable text passes unchanged.
    const struct {
        std::string label;
        std::string sent;
        std::string kept;
    } cases[] = {
        {"plain", "VantrelPhone/2.1", "VantrelPhone/2.1"},
        {"a forged log line", "Phone\n[2026-01-01][00:00:00][INFO][vantrel_lib] 备份会话结束",
         "Phone [2026-01-01][00:00:00][INFO][vantrel_lib] 备份会话结束"},
        {"a terminal escape", "Phone\x1b[2J", "Phone [2J"},
        {"not UTF-8", "Phone\xff", "Phone\xef\xbf\xbd"},
        {"too long", std::string(300, 'a'), std::string(200, 'a')},
        {"cut between characters", two_byte_letters, two_byte_letters.substr(0, 199)},
    };
    for (const auto& c : cases) EXPECT_EQ(display_text(c.sent, user_agent_bytes), c.kept) << c.label;
}

}  // namespace
}  // namespace vantrel::service

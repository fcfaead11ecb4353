/*
 * Follows a page's call through the shell: Bridge::handle parses a JSON message, the CommandTable
 * supplies the handler, and the answer is posted to the main loop and sent from there.
 * FakeMainLoop plays that loop on the test's thread, so a test first hands in messages and then
 * calls run_until or run_pending to see the answers. Later tests build the real table with a
 * desktop that records instead of acting, and the last one holds up a start to watch the order of
 * the answers.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "shell/plugins.h"
#include "support/log_capture.h"
#include "support/quiet_environment.h"
#include "support/temp_dir.h"

namespace vantrel::shell {
namespace {

// The main loop of a test: posted closures wait until run() is called, and
// answers are collected in the order the page would receive them.
class FakeMainLoop {
public:
    // The closure keeps a pointer to this loop and may be called from another thread, so the loop
    // must outlive the bridge and the commands still running.
    PostToMain post() {
        return [this](std::function<void()> job) {
            {
                std::lock_guard lock(mutex_);
                jobs_.push_back(std::move(job));
            }
            posted_.notify_all();
        };
    }
    // answers_ has no lock: it may be touched only on the thread that runs the jobs, which is the
    // test's own.
    SendAnswer send() {
        return [this](const Answer& answer) { answers_.push_back(answer); };
    }

    // Runs posted closures until `count` answers have arrived (or 20 s pass).
    const std::vector<Answer>& run_until(std::size_t count) {
        // One deadline for the whole call, not for each wait. When it passes, the answers so far
        // are returned, so callers must check how many came.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (answers_.size() < count) {
            std::vector<std::function<void()>> jobs;
            {
                std::unique_lock lock(mutex_);
                if (!posted_.wait_until(lock, deadline, [this] { return !jobs_.empty(); })) break;
                // Taking the jobs out first lets them run without the lock; a job that posts
                // another would deadlock if it were still held. The whole batch runs, so more than
                // count answers can come back.
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) job();
        }
        return answers_;
    }
    // Runs what is posted now, without waiting.
    const std::vector<Answer>& run_pending() {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard lock(mutex_);
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
        return answers_;
    }

private:
    std::mutex mutex_;  // guards jobs_
    std::condition_variable posted_;
    std::vector<std::function<void()>> jobs_;
    std::vector<Answer> answers_;
};

// Strings come back bare and other values as JSON, so the number 1 and the string "1" look alike
// here.
std::string text_of(const Answer& answer) {
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
}

CommandTable test_table() {
    CommandTable table;
    EXPECT_TRUE(table.add("echo", [](const nlohmann::json& arguments, Reply reply) {
                    reply(nlohmann::ordered_json(arguments));
                }).ok());
    EXPECT_TRUE(table.add("fails", [](const nlohmann::json&, Reply reply) { reply(Error{"磁盘已满"}); }).ok());
    // The reply is dropped uncalled, and the bridge has to notice that and answer in its place.
    EXPECT_TRUE(table.add("forgets", [](const nlohmann::json&, Reply) {}).ok());
    // With the number 5 as the path, reading it as a string throws a type error. Nothing here
    // catches it: the bridge must turn it into a failed answer.
    EXPECT_TRUE(table.add("throws", [](const nlohmann::json& arguments, Reply reply) {
                    reply(nlohmann::ordered_json(arguments.at("path").get<std::string>()));
                }).ok());
    EXPECT_TRUE(table.add("twice", [](const nlohmann::json&, Reply reply) {
                    reply(nlohmann::ordered_json(1));
                    reply(nlohmann::ordered_json(2));
                }).ok());
    EXPECT_TRUE(table.add("later", [](const nlohmann::json&, Reply reply) {
                    // The copy in the thread keeps the reply alive after the handler has returned,
                    // so the call does not count as one that ended without an answer.
                    std::thread([reply] { reply(nlohmann::ordered_json("from a thread")); }).detach();
                }).ok());
    return table;
}

// Every message that carries an id gets exactly one answer with this outcome.
TEST(Bridge, EveryCallIsAnsweredExactlyOnce) {
    struct Case {
        const char* message;
        bool ok;
        const char* value;
    };
    // Ids run from 1 without gaps, since the check below finds a case at index id - 1. Message 4
    // breaks off in the middle of its JSON and is still answered, so its id has to be recovered
    // from text that does not parse. Message 2 has no args, and its handler is given an empty
    // object.
    const Case cases[] = {
        {R"({"id":1,"cmd":"echo","args":{"a":1}})", true, R"({"a":1})"},
        {R"({"id":2,"cmd":"echo"})", true, "{}"},
        {R"({"id":3,"cmd":"no_such_command","args":{}})", false, "unknown command: no_such_command"},
        {R"({"id":4,"cmd":"echo","args":)", false, "malformed call: the message is not JSON"},
        {R"({"id":5,"cmd":"echo","args":"path"})", false, "malformed call: the arguments are not an object"},
        {R"({"id":6,"args":{}})", false, "malformed call: no command name"},
        {R"({"id":7,"cmd":"fails"})", false, "磁盘已满"},
        {R"({"id":8,"cmd":"forgets"})", false, "the command ended without an answer"},
        {R"({"id":9,"cmd":"throws","args":{"path":5}})", false, ""},
        {R"({"id":10,"cmd":"twice"})", true, "1"},
        {R"({"id":11,"cmd":"later"})", true, "from a thread"},
    };
    FakeMainLoop loop;
    Bridge bridge(test_table(), loop.post(), loop.send());
    for (const auto& c : cases) bridge.handle(c.message);
    const auto& answers = loop.run_until(std::size(cases));
    ASSERT_EQ(answers.size(), std::size(cases));

    std::map<std::uint64_t, const Answer*> by_id;
    for (const auto& answer : answers) {
        EXPECT_TRUE(by_id.emplace(answer.id, &answer).second) << "answered twice: " << answer.id;
    }
    for (std::uint64_t id = 1; id <= std::size(cases); ++id) {
        const Case& c = cases[id - 1];
        ASSERT_TRUE(by_id.contains(id)) << c.message;
        EXPECT_EQ(by_id[id]->ok, c.ok) << c.message;
        // The rest of this text is the exception's own message, so only the prefix is compared.
        if (id == 9) {
            EXPECT_TRUE(text_of(*by_id[id]).starts_with("throws failed: ")) << text_of(*by_id[id]);
        } else {
            EXPECT_EQ(text_of(*by_id[id]), c.value) << c.message;
        }
    }
    // A second answer from "twice" could still be among the posted jobs. This check comes last
    // because by_id points into the answers, and a longer list may move them.
    EXPECT_TRUE(loop.run_pending().size() == std::size(cases)) << "no late second answer";
}

TEST(Bridge, MessagesWithoutAnIdAreNotAnswered) {
    FakeMainLoop loop;
    Bridge bridge(test_table(), loop.post(), loop.send());
    // None of these yields a usable id: not JSON, not an object, no id field, or a negative one.
    // Without an id there is no call that an answer could be matched to.
    for (const char* message : {"", "nonsense", "[1,2]", R"({"cmd":"echo"})", R"({"id":-1,"cmd":"echo"})"}) {
        bridge.handle(message);
    }
    EXPECT_TRUE(loop.run_pending().empty());
}

TEST(Bridge, ScriptsSettleThePromiseAndEmitEvents) {
    EXPECT_EQ(answer_script({7, true, nlohmann::ordered_json{{"folder", nullptr}, {"running", false}}}),
              R"(window.vantrel.__answer(7,true,{"folder":null,"running":false});)");
    EXPECT_EQ(answer_script({8, false, nlohmann::ordered_json("所选路径不是有效目录")}),
              R"(window.vantrel.__answer(8,false,"所选路径不是有效目录");)");
    // The byte FF is not valid UTF-8 and would make the JSON library's default dump throw. It
    // becomes U+FFFD, the bytes EF BF BD, so one bad byte does not cost the page its answer.
    EXPECT_EQ(answer_script({9, true, nlohmann::ordered_json("bad \xff byte \"q\"")}),
              "window.vantrel.__answer(9,true,\"bad \xEF\xBF\xBD byte \\\"q\\\"\");");
    EXPECT_EQ(event_script("log://log", nlohmann::ordered_json{{"message", "x"}, {"level", 3}}),
              R"(window.vantrel.__emit("log://log",{"message":"x","level":3});)");
}

TEST(CommandTable, RefusesANameTwice) {
    CommandTable table;
    EXPECT_TRUE(table.add("a", [](const nlohmann::json&, Reply) {}).ok());
    EXPECT_FALSE(table.add("a", [](const nlohmann::json&, Reply) {}).ok());
}

// The desktop side of the shell's commands, recorded instead of shown.
struct RecordingDesktop {
    std::vector<std::string> opened;
    std::optional<OpenDialogOptions> open_options;

    Desktop desktop() {
        Desktop desktop;
        desktop.open_dialog = [this](const OpenDialogOptions& options, Reply reply) {
            open_options = options;
            reply(nlohmann::ordered_json("/home/a/备份"));
        };
        desktop.open_link = [this](const std::string& url) -> Status {
            opened.push_back(url);
            return {};
        };
        desktop.reveal = [this](const std::string& path) -> Status {
            // The prefix tells a reveal from an opened link, as both go into one list.
            opened.push_back("reveal " + path);
            return {};
        };
        return desktop;
    }
};

// The table holds the commands the page calls (ui/README.md lists them), and
// no other.
TEST(Plugins, TheTableHoldsThePagesCommands) {
    // These objects are handed on to the ones below them, so the order of declaration also keeps
    // each alive for as long as it is used. The config path is one that should not exist, which
    // keeps the user's own settings out of the test.
    service::ServiceState state;
    ServiceRoute route(state);
    BackgroundSwitch background(state, route, "/nonexistent/config");
    SerialWorker worker;
    RecordingDesktop recording;
    auto table = build_commands(route, background, worker, recording.desktop());
    ASSERT_TRUE(table.ok()) << table.error().message;
    // The whole list is compared in sorted order, so a command added to the table must be added
    // here in its alphabetical place.
    EXPECT_EQ(table->names(),
              (std::vector<std::string>{"accept_backup_disk", "choose_lan_ip", "dialog.open", "eject_backup_disk",
                                        "enable_linger", "find_backup_folder", "get_background", "get_connectivity",
                                        "get_damaged_items", "get_disk_space", "get_keep_awake", "get_library_overview", "get_network_stats",
                                        "get_replaced_versions", "get_sessions", "get_status", "get_transfers",
                                        "get_verification", "log.write", "open_firewall_port", "opener.reveal",
                                        "resend_damaged_item", "set_background", "set_folder", "set_keep_awake", "start_service",
                                        "stop_service"}));
}

TEST(Plugins, OpenerOpensOnlyMailTelephoneAndWebLinks) {
    // The scheme must stand at the very start and in lower case: capitals and a leading space are
    // refused, just like file, javascript and ftp.
    const std::pair<const char*, bool> cases[] = {
        {"https://example.org/a", true}, {"http://192.168.1.2:5100/", true}, {"mailto:a@b.c", true},
        {"tel:+861234", true},           {"file:///etc/passwd", false},     {"javascript:alert(1)", false},
        {"ftp://host/x", false},         {"HTTPS://upper.case", false},     {"", false},
        {" https://leading.space", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(check_link(url).ok(), allowed) << url;
}

TEST(Plugins, TheFolderDialogAndTheRevealReachTheDesktop) {
    service::ServiceState state;
    ServiceRoute route(state);
    BackgroundSwitch background(state, route, "/nonexistent/config");
    SerialWorker worker;
    RecordingDesktop recording;
    auto table = build_commands(route, background, worker, recording.desktop());
    ASSERT_TRUE(table.ok());
    FakeMainLoop loop;
    Bridge bridge(std::move(*table), loop.post(), loop.send());
    bridge.handle(R"({"id":1,"cmd":"opener.reveal","args":{"path":"/home/a/备份/.replaced"}})");
    bridge.handle(R"({"id":2,"cmd":"opener.reveal","args":{}})");
    bridge.handle(R"({"id":3,"cmd":"dialog.open","args":{"options":{"directory":true,"multiple":false,"title":"选择备份文件夹"}}})");
    bridge.handle(R"({"id":4,"cmd":"dialog.open","args":{"options":{"directory":"yes"}}})");
    // The answers are read by position below, which relies on these commands being answered in the
    // order they were handed in.
    const auto& answers = loop.run_until(4);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_TRUE(answers[0].ok);
    EXPECT_TRUE(answers[0].value.is_null());
    EXPECT_FALSE(answers[1].ok) << "a reveal without a path is refused";
    EXPECT_TRUE(answers[2].ok);
    EXPECT_EQ(text_of(answers[2]), "/home/a/备份");
    EXPECT_FALSE(answers[3].ok) << "a directory flag that is not a boolean is refused";
    // One entry only: the refused reveal never reached the desktop. The options below are likewise
    // those of call 3, not of the refused call 4.
    EXPECT_EQ(recording.opened, std::vector<std::string>{"reveal /home/a/备份/.replaced"});
    ASSERT_TRUE(recording.open_options);
    EXPECT_TRUE(recording.open_options->directory);
    EXPECT_FALSE(recording.open_options->multiple);
    EXPECT_EQ(recording.open_options->title, "选择备份文件夹");
}

TEST(Plugins, LogCommandMapsTheFiveLevelsToTheLogger) {
    const std::pair<int, const char*> levels[] = {{1, "TRACE"}, {2, "DEBUG"}, {3, "INFO"}, {4, "WARN"}, {5, "ERROR"}};
    for (const auto& [number, name] : levels) {
        testing::LogCapture log;
        auto written = write_page_log({{"level", number}, {"message", "启动服务成功: ip=10.0.0.5"},
                                       {"location", "App.vue:42:7"}});
        ASSERT_TRUE(written.ok()) << number;
        EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                                   "[{}][vantrel_lib::page] 启动服务成功: ip=10.0.0.5 @ App.vue:42:7", name)});
    }
    testing::LogCapture log;
    EXPECT_TRUE(write_page_log({{"level", 3}, {"message", "no location"}}).ok());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[INFO][vantrel_lib::page] no location"});
    // Levels just outside 1 to 5 on both sides, a level that is not a number, and a record without
    // a message.
    for (const auto& bad : {nlohmann::json{{"level", 0}, {"message", "x"}}, nlohmann::json{{"level", 6}, {"message", "x"}},
                            nlohmann::json{{"level", "info"}, {"message", "x"}}, nlohmann::json{{"level", 3}}}) {
        EXPECT_FALSE(write_page_log(bad).ok()) << bad.dump();
    }
    EXPECT_EQ(log.lines().size(), 1u) << "refused records are not logged";
}

// A LAN lookup that waits until the test lets it go: a start that takes as
// long as the test wants.
struct SlowStart {
    std::promise<void> release;
    // Must be declared after release, which it is made from. A shared future can be copied into
    // the std::function below and waited on more than once.
    std::shared_future<void> released = release.get_future().share();

    service::ServiceEnvironment environment() {
        auto environment = service::ServiceEnvironment::system();
        environment.find_lan_ip = [released = released]() -> std::optional<std::string> {
            released.wait();
            return std::nullopt;  // the start then fails with its own text
        };
        environment.keep_awake = nullptr;
        environment.listen_address = "127.0.0.1";
        environment.listen_port = 0;
        environment.sessions_file = testing::throwaway_sessions_file();
        return environment;
    }
};

TEST(ServiceCommands, AnsweredInCallOrderWhileTheMainLoopStaysFree) {
    testing::TempDir folder;
    SlowStart slow;
    service::ServiceState state(slow.environment());
    ServiceRoute route(state);
    BackgroundSwitch background(state, route, "/nonexistent/config");
    SerialWorker worker;
    RecordingDesktop recording;
    auto table = build_commands(route, background, worker, recording.desktop());
    ASSERT_TRUE(table.ok());
    FakeMainLoop loop;
    Bridge bridge(std::move(*table), loop.post(), loop.send());

    const auto folder_call = nlohmann::json{{"id", 2}, {"cmd", "set_folder"}, {"args", {{"path", folder.path()}}}};
    bridge.handle(R"({"id":1,"cmd":"set_folder","args":{"path":"/no/such/folder"}})");
    bridge.handle(folder_call.dump());
    bridge.handle(R"({"id":3,"cmd":"start_service"})");
    bridge.handle(R"({"id":4,"cmd":"get_status"})");
    bridge.handle(R"({"id":5,"cmd":"get_network_stats"})");
    // A call refused for its arguments still takes its turn: its answer must come behind the
    // start's, not overtake it.
    bridge.handle(R"({"id":6,"cmd":"set_folder","args":{}})");
    // While the start waits, a command of the main loop is answered at once.
    bridge.handle(R"({"id":7,"cmd":"log.write","args":{"level":3,"message":"still painting"}})");
    // While the start waits, the main loop's command is answered; the start
    // and everything queued behind it are not.
    std::set<std::uint64_t> early;
    // Collected as a set, because 7 may arrive before or after 1 and 2.
    for (const auto& answer : loop.run_until(3)) early.insert(answer.id);
    // This has to stay a non-fatal check: leaving the test here would skip the release below while
    // the start is still waiting for it.
    EXPECT_EQ(early, (std::set<std::uint64_t>{1, 2, 7}));

    slow.release.set_value();
    std::vector<Answer> answers;
    // run_until gives the whole list again, the three early answers included. Without 7, whose
    // place is free, six remain and must be in call order.
    for (const auto& answer : loop.run_until(7)) {
        if (answer.id != 7) answers.push_back(answer);
    }
    ASSERT_EQ(answers.size(), 6u);
    std::vector<std::uint64_t> order;
    for (const auto& answer : answers) order.push_back(answer.id);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(text_of(answers[0]), "所选路径不是有效目录");
    EXPECT_TRUE(answers[1].ok);
    EXPECT_FALSE(answers[2].ok);
    EXPECT_EQ(text_of(answers[2]), "请确定电脑已经连网？");
    EXPECT_EQ(answers[3].value["folder"], folder.path().string());
    EXPECT_EQ(answers[3].value["running"], false);
    EXPECT_EQ(answers[3].value["condition"]["detail"], "请确定电脑已经连网？") << "the refused start, as it was";
    EXPECT_EQ(answers[4].value.dump(), R"({"bytes_uploaded":0,"bytes_downloaded":0})");
    EXPECT_FALSE(answers[5].ok) << "set_folder without a path is refused by the bridge";
}

}  // namespace
}  // namespace vantrel::shell

// The shell's engine over a fake backend: no toolkit, no window; what the
// engine asks of the backend is recorded, and the test plays the main loop.
#include "shell/engine.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <mutex>
#include <tuple>

#include "common/app_info.h"
#include "support/temp_dir.h"

namespace vantrel::shell {
namespace {

// Stands in for the toolkit on the thread that runs the test. Jobs may be posted from other
// threads, so the mutex covers jobs_; the remaining members have no lock and belong to the test's
// thread. A posted job runs only when the test calls run_until() or run_pending(), so nothing the
// engine posts takes effect between two test statements by itself.
class FakeBackend final : public Backend {
public:
    explicit FakeBackend(bool single_instance_of_its_own) : single_instance_(single_instance_of_its_own) {}

    // What the test does while the main loop "runs".
    std::function<void(FakeBackend&)> during_loop = [](FakeBackend&) {};

    void post_to_main(std::function<void()> job) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        posted_.notify_all();
    }
    // With true the engine leaves the rendezvous alone and watched_fd stays -1; with false it
    // claims the socket and hands its descriptor to watch_readable().
    bool keeps_single_instance() override { return single_instance_; }
    void watch_readable(int fd, std::function<void()> on_readable) override {
        watched_fd = fd;
        on_readable_ = std::move(on_readable);
    }
    // Launches once, then lets the test act, and returns as soon as during_loop does. The launch
    // callback is kept so that launch() can play a later start of the same application. The
    // arguments are copied into strings because the pointers are valid only while run_engine() is
    // active.
    int run_main_loop(std::string_view id, std::span<char*> arguments, std::function<void()> on_launch) override {
        application_id = id;
        for (char* argument : arguments) loop_arguments.emplace_back(argument);
        on_launch_ = std::move(on_launch);
        launch();
        during_loop(*this);
        return 0;
    }
    // Keeps a pointer to the engine's event receiver, not a copy. Until this has been called
    // events_ is null, so events() and close_window() need an opened window first.
    void open_window(const WindowSpec& spec, WindowEvents& events) override {
        opened.push_back(spec);
        events_ = &events;
        window_shown_ = true;
    }
    void present_window() override { ++presented; }
    // The request is recorded even when the window is already gone, but the engine hears
    // window_closed() from here only if one was still shown.
    void destroy_window(bool keep_running) override {
        destroyed_keeping_running.push_back(keep_running);
        if (window_shown_) close_window();
    }
    void release_application() override { ++released; }
    // The page runs a script later, as a web view's own process does.
    void evaluate_script(const std::string& script, std::function<void()> done) override {
        if (window_shown_) scripts.push_back(script);
        if (!done) return;
        if (page_holds_scripts) {
            held_.push_back(std::move(done));
        } else {
            post_to_main(std::move(done));
        }
    }
    Desktop desktop() override {
        Desktop desktop;
        // Captures this, so the backend has to outlive whatever holds the desktop. The tests
        // declare the backend before the engine, which destroys the engine first.
        desktop.open_link = [this](const std::string& url) -> Status {
            links.push_back(url);
            return {};
        };
        return desktop;
    }

    // ----- the test's side of the main loop
    void launch() { on_launch_(); }
    WindowEvents& events() { return *events_; }
    void close_window() {
        // Cleared before the engine is told, so a destroy_window() made from within
        // window_closed() finds no window and does not report the closing a second time.
        window_shown_ = false;
        events_->window_closed();
    }
    // Runs posted jobs until `done` holds or 20 s pass; false on the deadline.
    bool run_until(const std::function<bool()>& done) {
        // One deadline is set for the whole call, not one for each wait, and the steady clock
        // keeps it independent of changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            std::deque<std::function<void()>> jobs;
            {
                std::unique_lock lock(mutex_);
                // The predicate catches jobs posted before the wait began as well as spurious
                // wakeups. When the time is up, the condition is evaluated once more, so a state
                // reached without a job still counts.
                if (!posted_.wait_until(lock, deadline, [this] { return !jobs_.empty(); })) return done();
                // The batch is taken under the lock but run after it is released: a job may call
                // post_to_main(), which locks the same non-recursive mutex. Jobs posted meanwhile
                // land in the emptied jobs_ and form the next batch.
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) job();
        }
        return true;
    }
    // Runs posted jobs, and those they post, until none is left.
    void run_pending() {
        // Does not wait: it returns at the first empty queue, so work that another thread posts
        // later needs run_until() instead.
        for (;;) {
            std::deque<std::function<void()>> jobs;
            {
                std::lock_guard lock(mutex_);
                if (jobs_.empty()) return;
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) job();
        }
    }
    // The page runs the scripts it was holding.
    void run_held_scripts() {
        // Taken out first, so that scripts held from now on wait for the next call. The
        // completions are only posted here; run_pending() or run_until() has to follow before the
        // engine sees them.
        auto held = std::move(held_);
        held_.clear();
        for (auto& done : held) post_to_main(std::move(done));
    }
    // Counts scripts, not occurrences: a script that carries hundreds of log events counts once,
    // which lets a test count slices.
    std::size_t scripts_containing(std::string_view fragment) const {
        return static_cast<std::size_t>(
            std::ranges::count_if(scripts, [&](const std::string& s) { return s.find(fragment) != std::string::npos; }));
    }
    bool has_script_containing(std::string_view fragment) const {
        return std::ranges::any_of(scripts, [&](const std::string& s) { return s.find(fragment) != std::string::npos; });
    }
    // Waits until the watched descriptor is readable, then tells the engine.
    bool deliver_readable() {
        pollfd ready{watched_fd, POLLIN, 0};
        // poll() gives 1 when the descriptor is ready, 0 after 20 s and -1 on an error; the last
        // two leave the engine uncalled and return false.
        if (::poll(&ready, 1, 20'000) != 1) return false;
        on_readable_();
        return true;
    }

    std::string application_id;
    std::vector<std::string> loop_arguments;
    std::vector<WindowSpec> opened;
    int presented = 0;
    std::vector<bool> destroyed_keeping_running;
    int released = 0;
    std::vector<std::string> scripts;
    std::vector<std::string> links;
    int watched_fd = -1;
    // The page keeps the scripts it was given until run_held_scripts().
    bool page_holds_scripts = false;

private:
    bool single_instance_;
    bool window_shown_ = false;
    WindowEvents* events_ = nullptr;
    std::function<void()> on_launch_;
    std::function<void()> on_readable_;
    std::vector<std::function<void()>> held_;
    std::mutex mutex_;  // guards jobs_
    std::condition_variable posted_;
    std::deque<std::function<void()>> jobs_;
};

// Socket and configuration live in the test's own directory, so tests do not meet each other's
// copies. Two engines given the same directory share one rendezvous path, which the hand-over test
// relies on.
EngineSetup quiet_setup(const testing::TempDir& dir) {
    auto environment = service::ServiceEnvironment::system();
    environment.keep_awake = nullptr;
    return EngineSetup{logging::Outputs{false, std::nullopt}, dir / "rendezvous.sock", std::move(environment),
                       dir / "config"};
}

// Takes the strings by value because argv points into their buffers; they stay alive and unmoved
// until run() has returned.
int run_engine(Engine& engine, std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    return engine.run(static_cast<int>(argv.size()), argv.data());
}

TEST(Engine, OpensTheWindowMainOnceAndPresentsItToLaterLaunches) {
    testing::TempDir dir;
    FakeBackend backend(true);
    // The second launch, since run_main_loop() has already made the first. It must present the
    // existing window, hence one entry in opened and presented at 1.
    backend.during_loop = [](FakeBackend& loop) { loop.launch(); };
    Engine engine(backend, quiet_setup(dir));
    EXPECT_EQ(run_engine(engine, {"vantrel", "--automation", "--gapplication-service"}), 0);

    EXPECT_EQ(backend.application_id, application_identifier);
    EXPECT_EQ(backend.loop_arguments, (std::vector<std::string>{"vantrel", "--gapplication-service"}))
        << "--automation is the engine's, the rest the toolkit's";
    ASSERT_EQ(backend.opened.size(), 1u);
    const WindowSpec& spec = backend.opened.front();
    EXPECT_EQ(spec.title, "Vantrel");
    EXPECT_EQ(std::tie(spec.width, spec.height, spec.min_width, spec.min_height), std::tuple(1200, 820, 800, 600));
    EXPECT_EQ(spec.page_uri, "vantrel://app/index.html");
    EXPECT_EQ(spec.scheme, "vantrel");
    EXPECT_TRUE(spec.automation);
    EXPECT_EQ(std::tie(spec.version_major, spec.version_minor, spec.version_patch),
              std::tie(product_version_major, product_version_minor, product_version_patch));
    EXPECT_EQ(backend.presented, 1);
    EXPECT_EQ(backend.watched_fd, -1) << "the toolkit keeps one copy: no rendezvous";
}

// Help and version come from the launched process itself: no hand-off to a
// running copy, no toolkit (which would want a display), status 0.
TEST(Engine, AnswersHelpAndVersionItselfBeforeAnyHandOffOrToolkit) {
    const struct {
        const char* argument;
        const char* begins;
    } cases[] = {{"--help", "Usage: vantrel\n"}, {"-h", "Usage: vantrel\n"}, {"--version", "vantrel "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        testing::TempDir dir;
        // False makes the engine responsible for the rendezvous, so the missing socket file below
        // shows that the arguments were answered before any claim.
        FakeBackend backend(false);
        Engine engine(backend, quiet_setup(dir));
        ::testing::internal::CaptureStdout();
        const int status = run_engine(engine, {"vantrel", c.argument});
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(printed.starts_with(c.begins)) << printed;
        // run_main_loop() stores the identifier before anything else, so an empty one means that
        // it was not entered.
        EXPECT_TRUE(backend.application_id.empty()) << "the toolkit's loop ran";
        EXPECT_FALSE(std::filesystem::exists(dir / "rendezvous.sock")) << "a rendezvous was claimed";
    }
}

TEST(Engine, AnswersCallsOfItsOwnPageOnlyAndStopsWithTheWindow) {
    testing::TempDir dir;
    FakeBackend backend(true);
    backend.during_loop = [](FakeBackend& loop) {
        // The foreign message goes first and uses its own id, so an answer to it could be told
        // apart from the answer to the page's own message.
        loop.events().page_message("https://example.org/", R"({"id":1,"cmd":"get_status"})");
        loop.events().page_message("vantrel://app/index.html", R"({"id":2,"cmd":"get_status"})");
        EXPECT_TRUE(loop.run_until([&] { return loop.has_script_containing("__answer(2,"); }));
        EXPECT_TRUE(loop.has_script_containing(
            R"(window.vantrel.__answer(2,true,{"folder":null,"running":false,"lan_ip":null,"condition":{"state":"stopped","reason":null,"detail":null}});)"));
        EXPECT_FALSE(loop.has_script_containing("__answer(1,")) << "another origin reaches no command";

        // The path is a number where text is required: the call must be answered with false and a
        // message, not dropped.
        loop.events().page_message("vantrel://app/index.html", R"({"id":3,"cmd":"set_folder","args":{"path":7}})");
        EXPECT_TRUE(loop.run_until([&] { return loop.has_script_containing("__answer(3,"); }));
        EXPECT_TRUE(loop.has_script_containing(
            R"(window.vantrel.__answer(3,false,"set_folder needs the text argument \"path\"");)"));

        // An unknown command is answered at once: its answer is posted
        // before the marker, so it has run when the marker has.
        loop.close_window();
        loop.events().page_message("vantrel://app/index.html", R"({"id":4,"cmd":"no_such_command"})");
        bool marker = false;
        loop.post_to_main([&marker] { marker = true; });
        EXPECT_TRUE(loop.run_until([&] { return marker; }));
    };
    Engine engine(backend, quiet_setup(dir));
    EXPECT_EQ(run_engine(engine, {"vantrel"}), 0);
    EXPECT_FALSE(backend.has_script_containing("__answer(4,")) << "no script after the window closed";
}

TEST(Engine, HandsLogRecordsToThePageAsEvents) {
    testing::TempDir dir;
    FakeBackend backend(true);
    backend.during_loop = [](FakeBackend& loop) {
        logging::warn(logging::Target::lib, "磁盘快满了");
        EXPECT_TRUE(loop.run_until([&] { return loop.has_script_containing("磁盘快满了"); }));
    };
    Engine engine(backend, quiet_setup(dir));
    EXPECT_EQ(run_engine(engine, {"vantrel"}), 0);
    // The fragment starts at the opening of the script, so this record must be the first event in
    // it. The closing brace is left out because more events may follow in the same slice.
    EXPECT_TRUE(backend.has_script_containing(
        R"(if (window.vantrel) {window.vantrel.__emit("log://log",{"message":"磁盘快满了","level":4});)"));
}

// A start may log 100,000 lines: the page is given one slice of log events at
// a time, so an answer never waits behind a pile of them.
TEST(Engine, ABurstOfLogRecordsKeepsOneSliceWaitingInThePage) {
    testing::TempDir dir;
    FakeBackend backend(true);
    // Set before the engine runs, so that even the first slice stays unfinished until the test
    // releases it.
    backend.page_holds_scripts = true;
    backend.during_loop = [](FakeBackend& loop) {
        // No posted job runs during this loop, so all 1000 records arrive before the first drain
        // and overfill the window's queue.
        for (int i = 0; i < 1000; ++i) logging::debug(logging::Target::lib, "记录 {}", i);
        loop.run_pending();
        EXPECT_EQ(loop.scripts_containing("log://log"), 1u) << "one slice until the page has run it";

        loop.events().page_message("vantrel://app/index.html", R"({"id":1,"cmd":"no_such_command"})");
        loop.run_pending();
        ASSERT_FALSE(loop.scripts.empty());
        EXPECT_TRUE(loop.scripts.back().starts_with("window.vantrel.__answer(1,false,")) << "the answer goes at once";

        // Releasing the first slice posts its completion, and running that sends the next slice.
        // The page holds this one too, so the count stops at 2 however many records still wait.
        loop.run_held_scripts();
        loop.run_pending();
        EXPECT_EQ(loop.scripts_containing("log://log"), 2u) << "the next slice once the page ran the first";
        // Each turn releases what is held and lets the engine send more; the notice about dropped
        // records comes in one of these later scripts.
        for (int turn = 0; turn < 10; ++turn) {
            loop.run_held_scripts();
            loop.run_pending();
        }
        EXPECT_TRUE(loop.has_script_containing("log records were not shown here")) << "the dropped ones are counted";
    };
    Engine engine(backend, quiet_setup(dir));
    EXPECT_EQ(run_engine(engine, {"vantrel"}), 0);
}

TEST(Engine, RoutesTheWindowsSchemeAndKeepsThePageOnItsOrigin) {
    testing::TempDir dir;
    FakeBackend backend(true);
    Engine engine(backend, quiet_setup(dir));
    backend.during_loop = [](FakeBackend& loop) {
        struct PageCase {
            std::string_view uri;
            std::string_view path;
            std::string_view type;
        };
        // A bare "/" becomes "/index.html", the query after "?" is cut from the path, and an
        // extension without a known type is served as "application/octet-stream".
        for (const auto& c : {PageCase{"vantrel://app/", "/index.html", "text/html"},
                              PageCase{"vantrel://app/index.html", "/index.html", "text/html"},
                              PageCase{"vantrel://app/assets/index-4f2a.js?v=1", "/assets/index-4f2a.js", "text/javascript"},
                              PageCase{"vantrel://app/icon.png", "/icon.png", "image/png"},
                              PageCase{"vantrel://app/assets/font.bin", "/assets/font.bin", "application/octet-stream"}}) {
            auto route = loop.events().route_request(c.uri);
            const auto* file = std::get_if<PageFile>(&route);
            ASSERT_NE(file, nullptr) << c.uri;
            EXPECT_EQ(file->path, c.path) << c.uri;
            EXPECT_EQ(file->content_type, c.type) << c.uri;
        }
        // Both use the window's scheme but a host other than "app", so the scheme alone does not
        // get a page file.
        for (std::string_view refused : {"vantrel://preview/2023-11/IMG_0001.JPG", "vantrel://elsewhere/index.html"}) {
            EXPECT_TRUE(std::holds_alternative<NotFound>(loop.events().route_request(refused))) << refused;
        }

        struct NavigationCase {
            std::string_view uri;
            bool new_window;
            bool allowed;
        };
        // Only the page itself in the same window may load. Refusing a navigation and opening it
        // on the desktop are separate: the https and mailto links are refused here but recorded in
        // links, while the file address and the page in a new window are just refused.
        for (const auto& c : {NavigationCase{"vantrel://app/index.html", false, true},
                              NavigationCase{"vantrel://app/index.html", true, false},
                              NavigationCase{"https://example.org/help", false, false},
                              NavigationCase{"file:///etc/passwd", false, false},
                              NavigationCase{"mailto:a@b.c", true, false}}) {
            EXPECT_EQ(loop.events().allow_navigation(c.uri, c.new_window), c.allowed) << c.uri;
        }
    };
    EXPECT_EQ(run_engine(engine, {"vantrel"}), 0);
    EXPECT_EQ(backend.links, (std::vector<std::string>{"https://example.org/help", "mailto:a@b.c"}))
        << "links the opener allows go to the desktop, others nowhere";
}

// Without the toolkit's guard, a second copy hands over through the
// rendezvous socket and ends; the first presents its window.
TEST(Engine, ALaterCopyHandsOverThroughTheRendezvous) {
    testing::TempDir dir;
    FakeBackend first(false);
    // Both start at values that the checks at the end reject, so they fail if the lambda returns
    // early at its ASSERT.
    int second_status = -1;
    bool second_opened = true;
    first.during_loop = [&](FakeBackend& loop) {
        // The first copy must be listening by now, or the second would become the listener itself.
        ASSERT_GE(loop.watched_fd, 0);
        FakeBackend later(false);
        Engine second(later, quiet_setup(dir));
        // Runs to its end inside the first copy's main loop, on the same thread. The first reacts
        // only in deliver_readable() afterwards, so the second cannot depend on its main loop
        // turning in the meantime.
        second_status = run_engine(second, {"vantrel", "名字"});
        second_opened = !later.opened.empty();
        EXPECT_TRUE(loop.deliver_readable());
    };
    Engine engine(first, quiet_setup(dir));
    EXPECT_EQ(run_engine(engine, {"vantrel"}), 0);
    EXPECT_EQ(second_status, 0);
    EXPECT_FALSE(second_opened);
    EXPECT_EQ(first.opened.size(), 1u);
    EXPECT_EQ(first.presented, 1);
}

}  // namespace
}  // namespace vantrel::shell

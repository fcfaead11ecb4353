/*
 * Runs the service's commands against a real ServiceState and checks the returned status, the
 * exact messages, the log lines and what happens to the files on disk. A test sets fields on a
 * Fixture, builds a state from its environment(), chooses a folder and then starts. The
 * environment's functions read and write the Fixture's fields, so the Fixture has to be declared
 * before the state and doubles as the record of what the service asked for. Servers listen on the
 * loopback address, so the tests find them through bound_port() or a port fixed beforehand.
 */
#include "service/commands.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "catalogue/sqlite.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/quiet_environment.h"
#include "support/temp_dir.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// Stands for one held keep-awake lock by counting itself: one up when made, one down when
// destroyed. A count of 0 therefore means that no handle is still alive.
class FakeKeepAwake final : public platform::KeepAwakeHandle {
public:
    explicit FakeKeepAwake(int* alive) : alive_(alive) { ++*alive_; }
    ~FakeKeepAwake() override { --*alive_; }

private:
    // Not owned. It points at the Fixture's counter, which has to outlive the handle because the
    // destructor writes to it.
    int* alive_;
};

// A service on 127.0.0.1 with a chosen LAN answer and a recorded keep-awake request.
struct Fixture {
    // Without a value it plays a computer that has no private address.
    std::optional<std::string> lan_ip = "10.0.0.5";
    // Counts the lookups, which lets a test show that a repeated start does not ask again.
    int lan_lookups = 0;
    // Stays empty until the service asks for the lock, so an empty value proves that it has not
    // asked.
    std::optional<platform::KeepAwakeRequest> keep_awake_request;
    int keep_awake_alive = 0;
    // With 0 the system picks a free port, so tests can run side by side. A test that needs a
    // certain port must set it before calling environment().
    std::uint16_t port = 0;

    // Starts from the real environment and replaces the parts that would depend on this computer.
    // The functions capture this Fixture and look at lan_ip when they are called, but the port is
    // copied here, so changing the field later has no effect on an environment already built.
    ServiceEnvironment environment() {
        ServiceEnvironment environment = ServiceEnvironment::system();
        environment.find_lan_ip = [this] {
            ++lan_lookups;
            return lan_ip;
        };
        // Remembers the request and hands out a counted handle, so a test can see both that a lock
        // was asked for and whether it is still held.
        environment.keep_awake = [this](const platform::KeepAwakeRequest& request)
            -> Result<std::unique_ptr<platform::KeepAwakeHandle>> {
            keep_awake_request = request;
            return std::unique_ptr<platform::KeepAwakeHandle>(std::make_unique<FakeKeepAwake>(&keep_awake_alive));
        };
        // Derived from the same field as find_lan_ip, so the two answers cannot contradict each
        // other: one ethernet candidate, or none.
        environment.list_lan_addresses = [this] {
            return lan_ip ? std::vector<LanCandidate>{{*lan_ip, "eth0", platform::InterfaceKind::ethernet}}
                          : std::vector<LanCandidate>{};
        };
        environment.watch_addresses = nullptr;
        environment.firewall = {};
        environment.listen_address = "127.0.0.1";
        environment.listen_port = port;
        // Keeps the sessions of these tests out of the history file that the system environment
        // names.
        environment.sessions_file = testing::throwaway_sessions_file();
        return environment;
    }
};

// Status is compared as text, which makes the order of the keys and the explicit nulls part of
// what is checked.
std::string dump(const StatusInfo& status) { return to_json(status).dump(); }

TEST(ServiceCommands, StatusBeforeAnythingElse) {
    Fixture fixture;
    ServiceState state(fixture.environment());
    EXPECT_EQ(dump(get_status(state)), R"({"folder":null,"running":false,"lan_ip":null,"condition":{"state":"stopped","reason":null,"detail":null}})");
    EXPECT_EQ(to_json(get_network_stats(state)).dump(), R"({"bytes_uploaded":0,"bytes_downloaded":0})");
}

TEST(ServiceCommands, SetFolderRefusesWhatIsNotADirectoryAndKeepsTheEarlierChoice) {
    TempDir dir;
    testing::write_file(dir / "file.txt", "x");
    Fixture fixture;
    ServiceState state(fixture.environment());
    // A valid choice first, so that the last line of the test can show that four refusals left it
    // in place.
    ASSERT_TRUE(set_folder(state, dir.path().string()).ok());
    // A NUL byte would cut the path short for the system: "<dir>\0missing" is no folder.
    const std::string cut_short = dir.path().string() + std::string("\0missing", 8);
    // The empty path, a missing one, a plain file and the path with the NUL byte get the same
    // message. The last is built with an explicit length of 8, the NUL and seven letters, because
    // a string made from the bare literal would end at the NUL.
    for (const std::string& path :
         {std::string(), (dir / "missing").string(), (dir / "file.txt").string(), cut_short}) {
        auto result = set_folder(state, path);
        ASSERT_FALSE(result.ok()) << path;
        EXPECT_EQ(result.error().message, "所选路径不是有效目录");
    }
    EXPECT_EQ(get_status(state).folder, dir.path().string());
}

TEST(ServiceCommands, SetFolderRefusesAFolderInsideABackupFolderAndOffersIt) {
    TempDir dir;
    // The message quotes the backup folder's path, so the expected text uses the resolved form. A
    // temporary folder reached through a symbolic link would otherwise be spelled differently.
    const fs::path backup = fs::canonical(dir.path());
    Fixture fixture;
    ServiceState state(fixture.environment());
    ASSERT_TRUE(set_folder(state, backup.string()).ok());
    ASSERT_TRUE(start_service(state).ok());  // the folder gets its catalogue and its own folders
    // The start above has created these folders, so they are real directories and the refusal is
    // about where they lie, not about a missing path.
    for (const fs::path& inside : {backup / "origin", backup / "staging", backup / "compressed"}) {
        auto refused = set_folder(state, inside.string());
        ASSERT_FALSE(refused.ok()) << inside;
        EXPECT_EQ(refused.error().message, "所选文件夹位于备份文件夹 " + backup.string() +
                                               " 之内，不能作为备份文件夹。请选择备份文件夹本身：" + backup.string());
    }
    EXPECT_EQ(get_status(state).folder, backup.string());
    EXPECT_FALSE(fs::exists(backup / "origin" / "uploads.db")) << "the nested folder was never prepared";
}

TEST(ServiceCommands, StartRefusals) {
    TempDir dir;
    // The folder itself is a proper directory, so set_folder accepts it. The trouble shows at the
    // start, when "origin" cannot be made as a folder because a file has that name.
    testing::write_file(dir / "blocked" / "origin", "a file where a folder must go");
    struct Case {
        std::string_view name;
        std::optional<fs::path> folder;
        std::optional<std::string> lan_ip;
        // Compared as a prefix, since the message about a folder that cannot be prepared goes on
        // with a detail that varies.
        std::string_view error_prefix;
        std::string_view log_line;
    };
    const Case cases[] = {
        {"no folder", std::nullopt, "10.0.0.5", "未选择备份文件夹，不能启动备份服务！",
         "[WARN][vantrel_lib] 启动失败：未选择备份文件夹"},
        {"no private address", dir.path(), std::nullopt, "请确定电脑已经连网？",
         "[ERROR][vantrel_lib] 启动失败：局域网 IP 检测失败（电脑可能未联网）"},
        {"folder cannot be prepared", dir / "blocked", "10.0.0.5", "初始化存储失败: ",
         "[ERROR][vantrel_lib] 启动失败：初始化存储失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so neither a folder nor an address carries over from the one
        // before.
        Fixture fixture;
        fixture.lan_ip = c.lan_ip;
        ServiceState state(fixture.environment());
        if (c.folder) {
            ASSERT_TRUE(set_folder(state, c.folder->string()).ok());
        }
        // Capturing begins after the folder is chosen, so the counts below concern the start
        // alone.
        LogCapture log;
        auto started = start_service(state);
        ASSERT_FALSE(started.ok());
        EXPECT_TRUE(started.error().message.starts_with(c.error_prefix)) << started.error().message;
        EXPECT_EQ(log.count_containing(c.log_line), 1u);
        // The request is logged in the refused cases too, so a log shows that a start was asked
        // for as well as why it failed.
        EXPECT_TRUE(log.has("INFO", "vantrel_lib", "收到启动备份服务请求"));
        EXPECT_FALSE(get_status(state).running);
        EXPECT_FALSE(state.listener_outcome().has_value()) << "no server after a refused start";
    }
}

TEST(ServiceCommands, StartPreparesTheFolderAndTakesNoKeepAwakeLockYet) {
    TempDir dir;
    Fixture fixture;
    ServiceState state(fixture.environment());
    ASSERT_TRUE(set_folder(state, dir.path().string()).ok());
    LogCapture log;
    auto started = start_service(state);
    ASSERT_TRUE(started.ok()) << started.error().message;
    // The path is pasted into the expected JSON as it is, which holds as long as the temporary
    // path contains no quote or backslash.
    EXPECT_EQ(dump(*started), R"({"folder":")" + dir.path().string() + R"(","running":true,"lan_ip":"10.0.0.5","condition":{"state":"running","reason":null,"detail":null}})");
    EXPECT_TRUE(fs::is_directory(dir / "staging"));
    // Read through a connection of its own. A result of 0 shows two things: the table exists, and
    // it has no rows.
    EXPECT_EQ(*catalogue::Connection::open(dir / "uploads.db")->query_int64("SELECT COUNT(*) FROM files"), 0);

    // The computer may sleep until a phone transfers something.
    EXPECT_FALSE(fixture.keep_awake_request.has_value());
    EXPECT_EQ(fixture.keep_awake_alive, 0);
    EXPECT_FALSE(state.holds_keep_awake());
    // The text stops after the colon because the system chose the port and the number differs from
    // run to run.
    EXPECT_EQ(log.count_containing("[INFO][vantrel_lib] 备份服务启动成功: folder=" + dir.path().string() +
                                   ", ip=10.0.0.5:"),
              1u);

    // A second start only reports; no second lookup, no second server.
    auto again = start_service(state);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(dump(*again), dump(*started));
    // Still the one lookup from the first start. Together with the identical status this shows
    // that the second call returned early.
    EXPECT_EQ(fixture.lan_lookups, 1);
    EXPECT_TRUE(log.has("INFO", "vantrel_lib", "备份服务已在运行，返回当前状态"));
}

// A listening socket on a loopback port, as another program would hold it;
// `port` is set to its port.
int listening_socket(std::uint16_t& port) {
    // The caller owns the returned descriptor and has to close it. The checks in here are EXPECT
    // because ASSERT can only be used in a function that returns void.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 at this point, so the system assigns a free one, and getsockname below
    // reads back which.
    EXPECT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    // The address holds the port in network byte order; the tests need it in the host's order to
    // build messages and environments.
    port = ntohs(address.sin_port);
    return holder;
}

TEST(ServiceCommands, APortTakenByAnotherProgramFailsTheStartUntilItIsFree) {
    Fixture fixture;
    // Has to come before environment() is called, since that copies the port into the listen
    // settings.
    const int holder = listening_socket(fixture.port);
    TempDir dir;
    // Ends before the system's own reason, so the start of the message is checked and the rest may
    // vary.
    const std::string bind_error = "无法绑定 127.0.0.1:" + std::to_string(fixture.port) + "（端口可能被占用）: ";
    LogCapture log;
    ServiceState state(fixture.environment());
    ASSERT_TRUE(set_folder(state, dir.path().string()).ok());
    auto refused = start_service(state);
    ASSERT_FALSE(refused.ok()) << "the phone would reach the other program";
    EXPECT_TRUE(refused.error().message.starts_with(bind_error)) << refused.error().message;
    EXPECT_EQ(log.count_containing("[ERROR][vantrel_lib] " + bind_error), 1u);
    EXPECT_EQ(log.count_containing("备份服务启动成功"), 0u);
    // Asked after the refused start has returned, so the reason must be kept in the state and not
    // just handed back once in the error.
    const auto status = to_json(get_status(state));
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["condition"]["reason"], "port_held") << "the window keeps showing why";
    EXPECT_EQ(fixture.keep_awake_alive, 0) << "no keep-awake lock without a listener";

    // Once the other program lets the port go, the same start succeeds.
    ::close(holder);
    // No folder is chosen again: the refused start has kept the earlier choice, and the same state
    // can simply be started once more.
    auto started = start_service(state);
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_TRUE(started->running);
    EXPECT_EQ(state.bound_port(), fixture.port);
}

TEST(ServiceCommands, AFolderChosenWhileRunningIsPreparedBeforeTheSwitch) {
    TempDir first;
    TempDir second;
    Fixture fixture;
    ServiceState state(fixture.environment());
    ASSERT_TRUE(set_folder(state, first.path().string()).ok());
    ASSERT_TRUE(start_service(state).ok());
    ASSERT_TRUE(state.listener_outcome()->get().ok());

    ASSERT_TRUE(set_folder(state, second.path().string()).ok());
    // The server was not restarted in between, so the listing shows that the running one has moved
    // to the second folder.
    auto listing = testing::http_request(*state.bound_port(), "GET", "/data");
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->body, R"({"code":1,"fileList":[]})") << "the server lists the new folder's catalogue";
    EXPECT_EQ(get_status(state).folder, second.path().string());
    EXPECT_EQ(state.folder()->get(), second.path());
    auto rows = catalogue::Connection::open(second / "uploads.db")->query_int64("SELECT COUNT(*) FROM files");
    EXPECT_TRUE(rows.ok()) << "the new folder's catalogue has its tables before any request reaches it";

    // Choosing the served folder again, spelled another way, prepares nothing:
    // the parts waiting in its staging area stay.
    testing::write_file(second / "staging" / "xid" / "img_IMG_0001.JPG", "staged part");
    // This path leads into staging and back out, so it names the served folder in other words.
    // Preparing the folder again would put the waiting part at risk, which is why the file is
    // looked for afterwards.
    ASSERT_TRUE(set_folder(state, (second / "staging" / "..").string()).ok());
    EXPECT_TRUE(fs::exists(second / "staging" / "xid" / "img_IMG_0001.JPG"));

    // A commit in progress finishes in the folder it began in: the switch waits for it.
    {
        // Holds back commits as one in progress would, until the lock is released below. The
        // switch on the other thread must wait that long.
        auto commit = state.committer()->pause_commits();
        std::thread switcher([&] { EXPECT_TRUE(set_folder(state, first.path().string()).ok()); });
        // Gives the other thread time to reach its wait. A switch that did not wait would have
        // happened by now and show in the next check.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The expected path keeps the ".." because the state stores the folder as it was last
        // spelled, and paths compare by spelling.
        EXPECT_EQ(state.folder()->get(), second / "staging" / "..") << "switched during a commit";
        commit.unlock();
        // Joined before the folder is read again, so the check sees the finished switch rather
        // than a moment within it.
        switcher.join();
        EXPECT_EQ(state.folder()->get(), first.path());
    }

    TempDir blocked;
    testing::write_file(blocked / "origin", "a file where a folder must go");
    auto refused = set_folder(state, blocked.path().string());
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message.starts_with("初始化存储失败: ")) << refused.error().message;
    EXPECT_EQ(state.folder()->get(), first.path()) << "a folder that cannot be prepared is not switched to";
}

// What the running service has in its folder at any moment: an upload
// writing its temporary file, and a part that waits for the rest of its item.
struct FilesInFlight {
    // Creates the folders it needs, so it also works on a folder that no service has prepared yet.
    explicit FilesInFlight(const fs::path& folder)
        : temporary(folder / ".upload_tmp_in_flight"), waiting(folder / "staging" / "item" / "img_a.jpg") {
        fs::create_directories(waiting.parent_path());
        testing::write_file(temporary, "half an upload");
        testing::write_file(waiting, "an acknowledged part");
    }
    // Tests that both files exist; it does not compare what is in them.
    bool intact() const { return fs::exists(temporary) && fs::exists(waiting); }
    fs::path temporary;
    fs::path waiting;
};

// A start, or a switch, refused because another service serves the folder
// or another program holds the port touches nothing of what that service is
// doing there.
TEST(ServiceCommands, AStartRefusedAtTheLockOrThePortLeavesTheFolderAsItWas) {
    TempDir served;
    Fixture running_fixture;
    ServiceState running(running_fixture.environment());
    ASSERT_TRUE(set_folder(running, served.path().string()).ok());
    ASSERT_TRUE(start_service(running).ok());
    // Laid down after the first service has started, so that start's own preparation of the folder
    // cannot affect them.
    const FilesInFlight in_flight(served.path());

    {
        SCOPED_TRACE("a second start on the served folder");
        Fixture fixture;
        ServiceState second(fixture.environment());
        // Accepted, although another service uses the folder: a service that is not running just
        // notes the choice, and the conflict appears at the start.
        ASSERT_TRUE(set_folder(second, served.path().string()).ok());
        LogCapture log;
        auto refused = start_service(second);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, platform::held_by_another_code);
        EXPECT_TRUE(refused.error().message.starts_with("备份文件夹正被另一个 Vantrel 服务使用：")) << refused.error().message;
        // Both services live in this test process, so the process named as the holder is this one.
        // The folder must therefore be kept apart between two states of one process too, not only
        // between programs.
        EXPECT_NE(refused.error().message.find("进程 " + std::to_string(::getpid())), std::string::npos);
        EXPECT_EQ(log.count_containing("启动失败：备份文件夹正被另一个 Vantrel 服务使用"), 1u);
        EXPECT_FALSE(second.running());
        EXPECT_TRUE(in_flight.intact());
    }
    {
        SCOPED_TRACE("a running service switched onto the served folder");
        TempDir other;
        Fixture fixture;
        ServiceState second(fixture.environment());
        ASSERT_TRUE(set_folder(second, other.path().string()).ok());
        ASSERT_TRUE(start_service(second).ok());
        // Here set_folder itself is refused, because a running service has to take over the new
        // folder during the call.
        auto refused = set_folder(second, served.path().string());
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, platform::held_by_another_code);
        EXPECT_EQ(second.folder()->get(), other.path()) << "it keeps serving its own folder";
        EXPECT_TRUE(in_flight.intact());
    }
    {
        SCOPED_TRACE("a start on another folder while the port is taken");
        TempDir left_over;
        // Plays what an earlier run left behind in a folder that nobody serves now, so the port is
        // the only reason for the refusal.
        const FilesInFlight earlier_run(left_over.path());
        Fixture fixture;
        const int holder = listening_socket(fixture.port);
        ServiceState second(fixture.environment());
        ASSERT_TRUE(set_folder(second, left_over.path().string()).ok());
        auto refused = start_service(second);
        ::close(holder);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, platform::held_by_another_code);
        EXPECT_NE(refused.error().message.find("（占用端口的程序："), std::string::npos) << refused.error().message;
        EXPECT_TRUE(earlier_run.intact()) << "nothing is prepared before the port is bound";
        // The catalogue file would be the first trace of a prepared folder; its absence shows that
        // the start gave up before that.
        EXPECT_FALSE(fs::exists(left_over / "uploads.db"));
    }
    EXPECT_TRUE(running.running());
}

TEST(ServiceCommands, BridgeCallsCommandsByName) {
    TempDir dir;
    Fixture fixture;
    ServiceState state(fixture.environment());
    EXPECT_EQ(dispatch_command(state, "get_status", {})->dump(), R"({"folder":null,"running":false,"lan_ip":null,"condition":{"state":"stopped","reason":null,"detail":null}})");
    // A missing path and one that is not text are refused as bad arguments. An empty text passes
    // that check and gets the folder's own message in the line after.
    EXPECT_FALSE(dispatch_command(state, "set_folder", nlohmann::json::object()).ok());
    EXPECT_FALSE(dispatch_command(state, "set_folder", {{"path", 5}}).ok());
    EXPECT_EQ(dispatch_command(state, "set_folder", {{"path", ""}}).error().message, "所选路径不是有效目录");
    EXPECT_EQ(dispatch_command(state, "set_folder", {{"path", dir.path().string()}})->dump(), "null");
    // Stopping a service that was never started is no error; it answers the ordinary status with
    // the chosen folder.
    EXPECT_EQ(dispatch_command(state, "stop_service", {})->dump(),
              R"({"folder":")" + dir.path().string() + R"(","running":false,"lan_ip":null,"condition":{"state":"stopped","reason":null,"detail":null}})");
    EXPECT_EQ(dispatch_command(state, "get_keep_awake", {})->dump(), R"({"always":false,"held":false})");
    EXPECT_FALSE(dispatch_command(state, "set_keep_awake", {}).ok());
    EXPECT_EQ(dispatch_command(state, "set_keep_awake", {{"always", "yes"}}).error().message,
              R"(set_keep_awake needs the boolean argument "always")");
    // The setting and the lock are separate: always is true at once, while held stays false
    // because the service is not running.
    EXPECT_EQ(dispatch_command(state, "set_keep_awake", {{"always", true}})->dump(), R"({"always":true,"held":false})");
    EXPECT_TRUE(state.keep_awake_always());
    // Adds to the shared counter directly, as no upload takes place here, and the command must
    // report it.
    state.bytes_uploaded()->fetch_add(7);
    EXPECT_EQ(dispatch_command(state, "get_network_stats", {})->dump(), R"({"bytes_uploaded":7,"bytes_downloaded":0})");
    EXPECT_EQ(dispatch_command(state, "start_service", {})->at("running"), true);
    EXPECT_EQ(dispatch_command(state, "stop_service", {})->at("running"), false);
}

TEST(QrPayload, HoldsTheAddressThenThePath) {
    // The quotes in the path come out escaped, so the text remains valid JSON, and the order of
    // the two keys is fixed by comparing whole strings.
    EXPECT_EQ(qr_payload("10.0.0.5", "/home/me/Backup \"x\""), R"({"IP":"10.0.0.5","path":"/home/me/Backup \"x\""})");
}

}  // namespace
}  // namespace vantrel::service

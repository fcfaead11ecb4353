/*
 * Checks the desktop notices from the event that causes them to the text a person reads. A fixture
 * runs a real service whose addresses, firewall answer and disk health are plain members. A test
 * changes a member or moves the folder, pokes the service, waits with flush() and reads back what
 * a mock notification server on a private bus received. The other tests build Notices directly,
 * with a hand-moved clock or with the desktop sink and nobody to receive, to pin down the quiet
 * time, the wording of numbers and the logging of failures.
 */
#include "service/notices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "service/commands.h"
#include "service/connectivity.h"
#include "support/log_capture.h"
#include "support/mock_session_service.h"
#include "support/private_session_bus.h"
#include "support/quiet_environment.h"
#include "support/temp_dir.h"

namespace vantrel::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

const LanCandidate wifi{"192.168.1.20", "wlan0", platform::InterfaceKind::wifi};
const LanCandidate wired{"10.0.0.9", "enp3s0", platform::InterfaceKind::ethernet};

// A running service whose notices reach a notification server on a private
// session bus; its addresses, firewall and disk health are the test's.
struct NoticedService {
    testing::PrivateSessionBus bus;
    testing::MockSessionService server{{"--template", "notification_daemon"}};
    platform::BusConnection watcher;
    TempDir dir;
    fs::path folder = dir / "backup";
    std::vector<LanCandidate> candidates{wifi};
    // Filled when the service asks for an address watch; calling it stands for a network change.
    std::function<void()> address_changed;
    platform::FirewalldZone firewalld{"public", true};
    // Atomic, so a test may set it even while a housekeeping thread reads it.
    std::atomic<bool> disk_failing{false};
    std::unique_ptr<ServiceState> state;

    NoticedService() {
        EXPECT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
        EXPECT_TRUE(server.wait_for_name("org.freedesktop.Notifications"));
        if (auto opened = platform::open_user_bus()) watcher = std::move(*opened);
        // The identity has to lie in the folder before set_folder() and the start. A test that
        // later writes other digits here turns the same folder into a foreign disk.
        testing::write_file(folder / ".vantrel-id", "00112233445566778899aabbccddeeff\n");
        auto environment = testing::quiet_environment();
        environment.notices = desktop_notice_sink();
        // Reads the member at each call, so a test that assigns candidates changes what the
        // service sees next.
        environment.list_lan_addresses = [this] { return candidates; };
        environment.watch_addresses =
            [this](std::function<void()> on_change) -> Result<std::unique_ptr<platform::AddressWatch>> {
            // Keeps the callback and reports success with a null watch: nothing but the test ever
            // fires it.
            address_changed = std::move(on_change);
            return std::unique_ptr<platform::AddressWatch>();
        };
        // Interface and port are ignored; the answer is whatever firewalld holds at the moment of
        // the call.
        environment.firewall.query_firewalld = [this](const std::string&, std::uint16_t) {
            return Result<platform::FirewalldZone>(firewalld);
        };
        environment.disk_failing = [this](const fs::path&) -> Result<std::optional<bool>> {
            return std::optional<bool>(disk_failing.load());
        };
        // The environment is moved in here, so each replacement above has to be in place by now.
        state = std::make_unique<ServiceState>(std::move(environment));
        EXPECT_TRUE(set_folder(*state, folder.string()).ok());
        auto started = start_service(*state);
        EXPECT_TRUE(started.ok()) << started.error().message;
    }
    // The service goes first, while the members its lambdas reach through `this`, and the bus,
    // still exist.
    ~NoticedService() { state.reset(); }

    std::vector<testing::ReceivedNotice> received() const { return testing::received_notices(watcher.get()); }
};

// One event and the exact texts it has to produce; provoke must cause one notice, no more and no
// fewer.
struct Row {
    const char* kind;
    std::function<void(NoticedService&)> provoke;
    const char* summary;
    const char* body;
};

// The rows share one service and run in order, each starting from what the last one left:
// disk_gone moves the folder away, disk_back moves the same folder back, foreign_disk then
// overwrites its identity. A kind may appear in one row only, since a second notice of it would
// fall into the quiet time.
TEST(Notices, EachKindReachesTheDesktopInItsOwnWords) {
    NoticedService service;
    ASSERT_TRUE(service.state->running());
    // The inner lambda copies the notice, because the outer parameter is gone by the time a row is
    // provoked.
    const auto tell = [](Notice notice) { return [notice](NoticedService& s) { s.state->notices().tell(notice); }; };
    // In the first row 50 * 1024 * 1024 bytes read as 50.0 MB, and 65 seconds as 1 minute 5
    // seconds.
    const Row rows[] = {
        {"session_finished", tell(finished_session_notice(12, 50 * 1024 * 1024, 65, 3)), "备份完成",
         "12 项，50.0 MB，用时 1 分 5 秒，替换了 3 个原件"},
        {"disk_gone",
         [](NoticedService& s) {
             fs::rename(s.folder, s.dir / "away");
             s.state->housekeeping().run_all_now();
         },
         "备份磁盘已断开", "接回备份磁盘后自动继续"},
        {"disk_back",
         [](NoticedService& s) {
             fs::rename(s.dir / "away", s.folder);
             s.state->housekeeping().run_all_now();
         },
         "备份磁盘已重新连接", "继续备份"},
        {"foreign_disk",
         [](NoticedService& s) {
             testing::write_file(s.folder / ".vantrel-id", "ffeeddccbbaa99887766554433221100\n");
             s.state->housekeeping().run_all_now();
         },
         "这不是原来的备份磁盘",
         "暂停接收上传。请接回原来的备份磁盘；若备份已搬到这块磁盘，请在窗口中选择“使用这块磁盘作为备份磁盘”"},
        {"read_only", tell(notice_of(NoticeKind::read_only)), "备份磁盘变为只读",
         "只读：仅可恢复，手机的新备份会被拒绝。请检查磁盘后重新挂载"},
        {"low_room", tell(notice_of(NoticeKind::low_room)), "备份磁盘空间不足",
         "剩余空间不多了。请清理磁盘，或换一块更大的备份磁盘"},
        {"firewall_blocked",
         [](NoticedService& s) {
             // Both members change before the callback runs, because the callback is what makes
             // the service look again. The expected text takes the zone from firewalld and the
             // interface enp3s0 from wired.
             s.firewalld.port_open = false;
             s.candidates = {wired};  // moved from Wi-Fi to a cable
             s.address_changed();
         },
         "防火墙挡住了手机",
         "网络地址变了：防火墙 firewalld 的区域 public（网卡 enp3s0）未放行 0/tcp，手机无法连接。打开 Vantrel 放行端口"},
        {"start_failed", tell(start_failed_notice("备份磁盘未挂载")), "后台备份未能启动", "备份磁盘未挂载"},
        {"disk_failing",
         [](NoticedService& s) {
             s.disk_failing = true;
             s.state->housekeeping().run_all_now();
         },
         "备份磁盘可能即将损坏", "磁盘自检（SMART）报告故障。请尽快把备份复制到另一块磁盘"},
        {"files_damaged",
         tell(damaged_files_notice({"IMG_0001.HEIC", "IMG_0002.MOV", "IMG_0003.JPG", "IMG_0004.JPG"})),
         "备份中有文件损坏",
         "此项已损坏：请用手机重新备份：IMG_0001.HEIC、IMG_0002.MOV、IMG_0003.JPG 等 4 项。损坏的字节已另存，此项仍可下载"},
        {"verification_braked", tell(verification_braked_notice(12, 800)), "校验已停止：许多文件不符",
         "已读的 800 个文件中有 12 个与备份时的校验值不符。这可能是磁盘故障、连接线问题，也可能是 Vantrel 的错误。"
         "Vantrel 没有做任何更改：请检查磁盘和连接线"},
    };
    ASSERT_NE(service.address_changed, nullptr) << "the start follows address changes";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        // The server's list only grows, so each row is judged by the difference from this count.
        const std::size_t before = service.received().size();
        row.provoke(service);
        // Delivery may lag behind provoke, so the count is read only after the queue has drained,
        // or after 20 seconds.
        service.state->notices().flush(20s);
        const auto received = service.received();
        // A wrong count skips the text checks, which would compare another row's notice or call
        // back() on an empty list, but lets the later rows run.
        if (received.size() != before + 1) {
            ADD_FAILURE() << received.size() - before << " notices received";
            continue;
        }
        EXPECT_EQ(received.back().summary, row.summary);
        EXPECT_EQ(received.back().body, row.body);
        EXPECT_EQ(received.back().app_name, "Vantrel");
        EXPECT_EQ(received.back().desktop_entry, "app.vantrel.backup");
    }

    // The disk goes again within the quiet time: not told twice.
    const std::size_t before = service.received().size();
    // The name "away" is free again since the disk_back row, so the rename works a second time.
    fs::rename(service.folder, service.dir / "away");
    service.state->housekeeping().run_all_now();
    service.state->notices().flush(20s);
    EXPECT_EQ(service.received().size(), before);
}

// With T as the first notice, disk_gone is tried at T, at T plus 1 minute, one second before the
// quiet time ends and exactly at its end. Only the first and last go out.
TEST(Notices, AtMostOneOfAKindPerQuietTime) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<NoticeKind> sent;
    // The clock lambda captures by reference, so adding to now moves time for Notices without any
    // waiting. The sink's second member stays empty.
    Notices notices(NoticeSink{[&](const Notice& notice) { sent.push_back(notice.kind); }, {}}, [&] { return now; });

    EXPECT_TRUE(notices.tell(NoticeKind::disk_gone));
    now += 1min;
    EXPECT_FALSE(notices.tell(NoticeKind::disk_gone)) << "the same kind within the quiet time";
    EXPECT_TRUE(notices.tell(NoticeKind::disk_back)) << "another kind";
    // One minute has already passed, so this lands on T + notice_quiet_time - 1s, the last second
    // still refused.
    now += notice_quiet_time - 1min - 1s;
    EXPECT_FALSE(notices.tell(NoticeKind::disk_gone));
    // Exactly T + notice_quiet_time: the limit itself is allowed. The refusals in between did not
    // restart the period, or this one would be refused too.
    now += 1s;
    EXPECT_TRUE(notices.tell(NoticeKind::disk_gone)) << "once the quiet time has passed";
    EXPECT_EQ(sent, (std::vector<NoticeKind>{NoticeKind::disk_gone, NoticeKind::disk_back, NoticeKind::disk_gone}));
}

TEST(Notices, AFinishedSessionSaysWhatItReplacedOnlyWhenItDid) {
    // Under a minute only seconds appear, and a replaced count of 0 drops the last clause.
    EXPECT_EQ(finished_session_notice(1, 512 * 1024, 40, 0).body, "1 项，0.5 MB，用时 40 秒");
    // 3 << 30 bytes are 3.0 GB. 3725 seconds are 1 hour, 2 minutes and 5 seconds; once hours are
    // shown, the seconds are left out.
    EXPECT_EQ(finished_session_notice(300, 3ULL << 30, 3725, 120).body,
              "300 项，3.0 GB，用时 1 小时 2 分，替换了 120 个原件");
}

// Two failing notices of different kinds must leave one log line, first with an unreachable bus,
// then with a bus on which no one serves notifications.
TEST(Notices, NoBusOrNoNotificationServerIsLoggedOnceAndHarmsNothing) {
    {
        const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // Copied, because setenv may invalidate the pointer getenv returned; afterwards previous
        // serves only to tell unset from set.
        const std::string kept = previous != nullptr ? previous : "";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantrel-test-bus", 1);
        testing::LogCapture log;
        Notices notices(desktop_notice_sink());
        // True means the quiet time let the notice through, not that anyone saw it.
        EXPECT_TRUE(notices.tell(NoticeKind::disk_gone));
        EXPECT_TRUE(notices.tell(NoticeKind::disk_back));
        EXPECT_EQ(log.count_containing("无法显示桌面通知（不影响备份）"), 1u) << ::testing::PrintToString(log.lines());
        // A variable that was unset is removed again rather than left empty, so later tests find
        // the environment as it was.
        if (previous != nullptr) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }
    testing::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    testing::LogCapture log;
    // A new sink starts its own count of failures, so one line is expected here again.
    Notices notices(desktop_notice_sink());
    EXPECT_TRUE(notices.tell(NoticeKind::disk_gone));
    EXPECT_TRUE(notices.tell(NoticeKind::disk_back));
    notices.flush(20s);
    EXPECT_EQ(log.count_containing("无法显示桌面通知（不影响备份）: no notification server"), 1u)
        << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace vantrel::service

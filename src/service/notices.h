// What the service tells the person through desktop notifications, also with
// no window open: the kinds, their words, and the rate limit of at most one
// notice of a kind per `notice_quiet_time`. `Notices::tell` only decides and
// hands the notice to the environment's sink, which queues it (the desktop
// sink sends on its own thread), so any thread may tell, a network thread
// too. A sink that cannot send is logged once, and the service goes on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::service {

enum class NoticeKind {
    session_finished,
    disk_gone,
    disk_back,
    read_only,
    low_room,
    foreign_disk,
    firewall_blocked,
    start_failed,
    disk_failing,
    files_damaged,
    verification_braked,
};
inline constexpr std::size_t notice_kinds = 11;

// At most one notice of a kind in this time.
inline constexpr std::chrono::minutes notice_quiet_time{10};

struct Notice {
    NoticeKind kind;
    std::string summary;
    std::string body;
    bool operator==(const Notice&) const = default;
};

// Where notices go: `send` queues one; `flush` waits up to the limit for
// what was queued to leave (a process about to exit). Empty: nowhere.
struct NoticeSink {
    std::function<void(const Notice&)> send;
    std::function<void(std::chrono::milliseconds limit)> flush;
};

// The person's session: org.freedesktop.Notifications on the session bus,
// connected at the first notice; a missing bus or server is logged once.
NoticeSink desktop_notice_sink();

// The words of a kind that needs no figures (every kind but
// session_finished, whose words come from finished_session_notice).
Notice notice_of(NoticeKind kind);
// "备份完成", "N 项，X MB，用时 …", with "，替换了 N 个原件" when any was.
Notice finished_session_notice(std::uint64_t items, std::uint64_t bytes, std::uint64_t seconds,
                               std::uint64_t replaced);
// The words the window and a notification give a damaged item.
inline constexpr std::string_view damaged_item_text = "此项已损坏：请用手机重新备份";
// Stored files whose bytes no longer match their hash, named (at most three).
Notice damaged_files_notice(const std::vector<std::string>& names);
// A verification that stopped, changing nothing, because too many files did
// not match.
Notice verification_braked_notice(std::uint64_t damaged, std::uint64_t read);
// A start at login that failed, with the reason.
Notice start_failed_notice(const std::string& reason);
// The firewall keeping the phone out after the address moved to `interface_name`.
Notice firewall_blocked_notice(const std::string& interface_name, const std::string& zone, std::uint16_t port);

class Notices {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit Notices(NoticeSink sink, Clock clock = std::chrono::steady_clock::now);

    // Sends `notice` unless one of its kind went out less than
    // notice_quiet_time ago; returns whether it was handed to the sink.
    bool tell(const Notice& notice);
    bool tell(NoticeKind kind) { return tell(notice_of(kind)); }
    // Waits up to `limit` for the notices told to leave.
    void flush(std::chrono::milliseconds limit) const;

private:
    NoticeSink sink_;
    Clock clock_;
    // Guards last_: any thread tells, and the check and the stamp go together.
    std::mutex mutex_;
    std::array<std::optional<std::chrono::steady_clock::time_point>, notice_kinds> last_;
};

}  // namespace vantrel::service

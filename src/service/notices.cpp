/*
 * Builds the texts of desktop notices and passes them on, at most one per kind within the quiet
 * time. Notices::tell applies that limit and then calls the sink. The desktop sink connects at its
 * first notice and reuses the connection, with its send and flush functions sharing one state
 * object. Trouble with the desktop is logged once and does not reach the caller as an error.
 */
#include "service/notices.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "logging/log.h"
#include "platform/desktop_notifications.h"
#include "service/backup_disk.h"

namespace vantrel::service {

// tell() uses the kind as an index into last_, so verification_braked must stay the last
// enumerator. A kind added after it would have no slot, and at() would throw.
static_assert(static_cast<std::size_t>(NoticeKind::verification_braked) + 1 == notice_kinds, "one rate limit per kind");

namespace {

std::string duration_words(std::uint64_t seconds) {
    // 59 gives seconds, 120 whole minutes, and 125 two minutes and five seconds. From an hour on
    // the seconds are dropped: 3725 gives one hour and two minutes.
    if (seconds < 60) return fmt::format("{} 秒", seconds);
    if (seconds < 3600) {
        return seconds % 60 == 0 ? fmt::format("{} 分钟", seconds / 60)
                                 : fmt::format("{} 分 {} 秒", seconds / 60, seconds % 60);
    }
    return fmt::format("{} 小时 {} 分", seconds / 3600, seconds % 3600 / 60);
}

std::string size_words(std::uint64_t bytes) {
    constexpr double mib = 1024.0 * 1024.0;
    // Sizes use binary units under the GB and MB labels: 1610612736 bytes reads 1.5 GB, and 524288
    // bytes reads 0.5 MB.
    if (bytes >= 1024ULL * 1024 * 1024) return fmt::format("{:.1f} GB", double(bytes) / (mib * 1024.0));
    return fmt::format("{:.1f} MB", double(bytes) / mib);
}

// The sink's connection, made at the first notice so that a process that
// never tells opens no session bus.
struct DesktopSinkState {
    // Guards notifier: the first notices may come from several threads.
    std::mutex mutex;
    std::unique_ptr<platform::DesktopNotifier> notifier;
    // Shared with the notifier's failure hook: one log line per process.
    std::shared_ptr<std::atomic<bool>> failure_logged = std::make_shared<std::atomic<bool>>(false);
};

void log_failure_once(std::atomic<bool>& logged, const Error& error) {
    // exchange returns the old value, so of several threads failing together just one logs.
    if (logged.exchange(true)) return;
    logging::warn(logging::Target::lib, "无法显示桌面通知（不影响备份）: {}", error.message);
}

}  // namespace

NoticeSink desktop_notice_sink() {
    // Both functions hold this pointer, so the connection lasts as long as any copy of either.
    auto state = std::make_shared<DesktopSinkState>();
    NoticeSink sink;
    sink.send = [state](const Notice& notice) {
        std::lock_guard lock(state->mutex);
        if (!state->notifier) {
            // The hook captures just the flag. Capturing the whole state would let the notifier,
            // which the state owns, keep its own owner alive.
            auto started = platform::DesktopNotifier::start(
                [logged = state->failure_logged](const Error& error) { log_failure_once(*logged, error); });
            // The notifier stays null, so the next notice tries to connect again, with further
            // failures kept out of the log.
            if (!started) {
                log_failure_once(*state->failure_logged, started.error());
                return;
            }
            state->notifier = std::move(*started);
        }
        state->notifier->send({notice.summary, notice.body});
    };
    sink.flush = [state](std::chrono::milliseconds limit) {
        std::lock_guard lock(state->mutex);
        // Nothing has been sent when there is no notifier, so a flush does not open a connection.
        if (state->notifier) state->notifier->flush(limit);
    };
    return sink;
}

Notice notice_of(NoticeKind kind) {
    switch (kind) {
        case NoticeKind::session_finished: return {kind, "备份完成", ""};
        case NoticeKind::disk_gone: return {kind, "备份磁盘已断开", "接回备份磁盘后自动继续"};
        case NoticeKind::disk_back: return {kind, "备份磁盘已重新连接", "继续备份"};
        case NoticeKind::read_only:
            return {kind, "备份磁盘变为只读", "只读：仅可恢复，手机的新备份会被拒绝。请检查磁盘后重新挂载"};
        case NoticeKind::low_room:
            return {kind, "备份磁盘空间不足", "剩余空间不多了。请清理磁盘，或换一块更大的备份磁盘"};
        case NoticeKind::foreign_disk:
            return {kind, std::string(foreign_disk_text),
                    "暂停接收上传。请接回原来的备份磁盘；若备份已搬到这块磁盘，请在窗口中选择“使用这块磁盘作为备份磁盘”"};
        case NoticeKind::firewall_blocked: return {kind, "防火墙挡住了手机", "手机无法连接。打开 Vantrel 放行端口"};
        case NoticeKind::start_failed: return {kind, "后台备份未能启动", "打开 Vantrel 查看原因"};
        case NoticeKind::disk_failing:
            return {kind, "备份磁盘可能即将损坏", "磁盘自检（SMART）报告故障。请尽快把备份复制到另一块磁盘"};
        // With no names the body is just the general text.
        case NoticeKind::files_damaged: return damaged_files_notice({});
        case NoticeKind::verification_braked: return verification_braked_notice(0, 0);
    }
    return {kind, "Vantrel", ""};
}

Notice finished_session_notice(std::uint64_t items, std::uint64_t bytes, std::uint64_t seconds,
                               std::uint64_t replaced) {
    std::string body = fmt::format("{} 项，{}，用时 {}", items, size_words(bytes), duration_words(seconds));
    if (replaced > 0) body += fmt::format("，替换了 {} 个原件", replaced);
    return {NoticeKind::session_finished, "备份完成", std::move(body)};
}

Notice start_failed_notice(const std::string& reason) {
    return {NoticeKind::start_failed, "后台备份未能启动", reason};
}

Notice damaged_files_notice(const std::vector<std::string>& names) {
    std::string body(damaged_item_text);
    constexpr std::size_t named = 3;
    // Up to three names are listed. Five names give the first three followed by the total, 5, not
    // the two left over.
    for (std::size_t i = 0; i < names.size() && i < named; ++i) body += (i == 0 ? "：" : "、") + names[i];
    if (names.size() > named) body += fmt::format(" 等 {} 项", names.size());
    body += "。损坏的字节已另存，此项仍可下载";
    return {NoticeKind::files_damaged, "备份中有文件损坏", body};
}

Notice verification_braked_notice(std::uint64_t damaged, std::uint64_t read) {
    // The sentence gives the files read before the damaged ones, the reverse of the parameters, so
    // the arguments are swapped to match.
    return {NoticeKind::verification_braked, "校验已停止：许多文件不符",
            fmt::format("已读的 {} 个文件中有 {} 个与备份时的校验值不符。这可能是磁盘故障、连接线问题，"
                        "也可能是 Vantrel 的错误。Vantrel 没有做任何更改：请检查磁盘和连接线",
                        read, damaged)};
}

Notice firewall_blocked_notice(const std::string& interface_name, const std::string& zone, std::uint16_t port) {
    // The zone comes before the interface in the text, again unlike the parameter order.
    return {NoticeKind::firewall_blocked, "防火墙挡住了手机",
            fmt::format("网络地址变了：防火墙 firewalld 的区域 {}（网卡 {}）未放行 {}/tcp，手机无法连接。"
                        "打开 Vantrel 放行端口",
                        zone, interface_name, port)};
}

Notices::Notices(NoticeSink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {}

bool Notices::tell(const Notice& notice) {
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_();
        auto& last = last_.at(static_cast<std::size_t>(notice.kind));
        // A suppressed notice leaves the stored time alone, so the quiet time runs from the last
        // one let through and repeats cannot extend it.
        if (last && now - *last < notice_quiet_time) return false;
        last = now;
    }
    // Sent after the mutex is released, so a slow desktop does not hold up tell() for other kinds.
    // The time is already stored, so a notice the sink fails to show still uses up its quiet time.
    if (sink_.send) sink_.send(notice);
    return true;
}

void Notices::flush(std::chrono::milliseconds limit) const {
    if (sink_.flush) sink_.flush(limit);
}

}  // namespace vantrel::service

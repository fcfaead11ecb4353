/*
 * Collects uploads into one session per address in memory, moves sessions that have ended into a
 * JSON history file, and builds the answer to the sessions command from both. Accepted and refused
 * parts enter through the same lookup, which opens a session on demand. The periodic tick and the
 * stop take sessions out of the open map and pass them to one ending step, which stores them, logs
 * them and then calls the hook. The open sessions and the history have separate mutexes, taken one
 * after the other and never nested. The history is read from disk at its first use, which must
 * come before any access to it.
 */
#include "service/backup_sessions.h"

#include <algorithm>
#include <cassert>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/unicode.h"
#include "logging/log.h"
#include "platform/config_file.h"
#include "platform/log_directory.h"

namespace vantrel::service {

namespace {

using logging::Target;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Sessions listed as recent by the command.
constexpr std::size_t recent_sessions_shown = 20;

std::int64_t seconds_of(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// "35.2 MB": decimal units, one decimal.
std::string size_text(std::uint64_t bytes) {
    // Starts at KB because plain bytes return early and the value is divided once before the loop.
    // 35,200,000 bytes become 35200.0 KB, then 35.2 after one round, giving "35.2 MB".
    constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
    if (bytes < 1000) return fmt::format("{} B", bytes);
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // The second condition stops at the last unit, so larger sizes just grow in TB:
    // 2,000,000,000,000,000 bytes give "2000.0 TB".
    while (value >= 1000.0 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

// "3 分 10 秒", "45 秒", "1 小时 2 分".
std::string duration_text(std::int64_t seconds) {
    // Callers subtract wall clock readings, so a clock set back during a session can give a
    // negative span, shown as 0.
    seconds = std::max<std::int64_t>(seconds, 0);
    if (seconds < 60) return fmt::format("{} 秒", seconds);
    if (seconds < 3600) return fmt::format("{} 分 {} 秒", seconds / 60, seconds % 60);
    // Evaluated left to right: 3725 seconds leave 125 after the hour, which is 2 whole minutes,
    // and the last 5 seconds are dropped.
    return fmt::format("{} 小时 {} 分", seconds / 3600, seconds % 3600 / 60);
}

std::string start_line(const SessionRecord& record) {
    if (record.user_agent.empty()) return fmt::format("备份会话开始: 设备 {}", record.address);
    return fmt::format("备份会话开始: 设备 {} ({})", record.address, record.user_agent);
}

// Reports failure_count and not the size of the failures list, which stops growing at
// session_failures_kept.
std::string end_line(const SessionRecord& record) {
    std::string line = fmt::format("备份会话结束: 设备 {}, {} 项, {}, 用时 {}, 失败 {} 项", record.address, record.items,
                                   size_text(record.bytes), duration_text(record.ended_at - record.started_at),
                                   record.failure_count);
    if (record.replaced > 0) line += fmt::format(", 替换原件 {} 项", record.replaced);
    return line;
}

nlohmann::ordered_json failures_json(const SessionRecord& record) {
    // Made an array from the start, so a session without failures is written as [] and not as
    // null.
    nlohmann::ordered_json failures = nlohmann::ordered_json::array();
    for (const auto& failure : record.failures) {
        failures.push_back({{"name", failure.name}, {"reason", failure.reason}, {"at", failure.at}});
    }
    return failures;
}

// One ended session, as the history file and the command hold it.
nlohmann::ordered_json ended_json(const SessionRecord& record) {
    // record_of reads these keys back with at(), so renaming or dropping one makes existing
    // history files unreadable. last_upload_at is left out because it equals ended_at once a
    // session has ended.
    return {{"address", record.address},   {"user_agent", record.user_agent},
            {"started_at", record.started_at}, {"ended_at", record.ended_at},
            {"items", record.items},       {"bytes", record.bytes},
            {"replaced", record.replaced}, {"failures", failures_json(record)},
            {"failure_count", record.failure_count}};
}

nlohmann::ordered_json current_json(const SessionRecord& record, std::int64_t now) {
    const std::int64_t elapsed = std::max<std::int64_t>(now - record.started_at, 0);
    // The average over the whole session, quiet time included. The divisor is at least 1:
    // 3,000,000 bytes in the first second give a rate of 3,000,000, and 300,000 once 10 seconds
    // have passed.
    const double rate = static_cast<double>(record.bytes) / static_cast<double>(std::max<std::int64_t>(elapsed, 1));
    return {{"address", record.address},
            {"user_agent", record.user_agent},
            {"started_at", record.started_at},
            {"last_upload_at", record.last_upload_at},
            {"elapsed_seconds", elapsed},
            {"items", record.items},
            {"bytes", record.bytes},
            {"replaced", record.replaced},
            {"rate", rate},
            {"failures", failures_json(record)},
            {"failure_count", record.failure_count}};
}

fs::path history_path(const BackupSessionsOptions& options) {
    return options.history_file.empty() ? backup_sessions_file() : options.history_file;
}

// A record read back from the file; what is not where it belongs makes the
// whole file unreadable (json throws, the caller sets the file aside).
SessionRecord record_of(const nlohmann::json& json) {
    SessionRecord record;
    // Texts from the file are bounded again, so the limits on length and characters hold whatever
    // the file contains.
    record.address = display_text(json.at("address").get<std::string>(), 64);
    record.user_agent = display_text(json.at("user_agent").get<std::string>(), user_agent_bytes);
    record.started_at = json.at("started_at").get<std::int64_t>();
    record.ended_at = json.at("ended_at").get<std::int64_t>();
    record.last_upload_at = record.ended_at;
    record.items = json.at("items").get<std::uint64_t>();
    record.bytes = json.at("bytes").get<std::uint64_t>();
    record.replaced = json.at("replaced").get<std::uint64_t>();
    for (const auto& failure : json.at("failures")) {
        if (record.failures.size() == session_failures_kept) break;
        record.failures.push_back({display_text(failure.at("name").get<std::string>(), failure_name_bytes),
                                   display_text(failure.at("reason").get<std::string>(), 1000),
                                   failure.at("at").get<std::int64_t>()});
    }
    // The count may not be lower than the failures listed: a file with a count of 1 and three
    // entries is read as 3.
    record.failure_count = std::max<std::uint64_t>(json.at("failure_count").get<std::uint64_t>(),
                                                   record.failures.size());
    return record;
}

}  // namespace

fs::path backup_sessions_file() { return platform::log_directory() / "sessions.json"; }

std::string display_text(std::string_view text, std::size_t max_bytes) {
    const std::string valid = to_valid_utf8(text);
    std::string shown;
    std::size_t pos = 0;
    while (pos < valid.size()) {
        const std::size_t begin = pos;
        // Moves pos past one character, so the bytes from begin to pos are that character's whole
        // encoding.
        const auto scalar = next_scalar(valid, pos);
        // Covers the ASCII controls, DEL with the C1 range, and the Unicode line and paragraph
        // separators, any of which could break up a one-line log entry.
        const bool control = scalar && (*scalar < 0x20 || (*scalar >= 0x7f && *scalar < 0xa0) ||
                                        *scalar == 0x2028 || *scalar == 0x2029);
        const std::string_view piece = control ? std::string_view(" ") : std::string_view(valid).substr(begin, pos - begin);
        // Measured after the replacement, so a control character counts as one byte. With a limit
        // of 4, "ab" followed by a three-byte character stays "ab", and nothing after it is tried.
        if (shown.size() + piece.size() > max_bytes) break;
        shown += piece;
    }
    return shown;
}

std::vector<SessionRecord> bounded_history(std::vector<SessionRecord> records, std::int64_t now) {
    const std::int64_t oldest = now - session_history_age.count();
    // A session that ended exactly at the age limit is kept.
    std::erase_if(records, [oldest](const SessionRecord& record) { return record.ended_at < oldest; });
    // Sorting must come before the cut below, which removes from the front and relies on the
    // oldest being there. Equal end times keep their given order.
    std::stable_sort(records.begin(), records.end(),
                     [](const SessionRecord& a, const SessionRecord& b) { return a.ended_at < b.ended_at; });
    if (records.size() > session_history_limit) {
        // The subtraction is valid only because the size is above the limit: 1003 records lose the
        // first 3.
        records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(session_history_limit));
    }
    return records;
}

BackupSessions::BackupSessions(BackupSessionsOptions options) : options_(std::move(options)) {}

// The caller holds open_mutex_ and keeps holding it while it uses the returned reference, since a
// tick on another thread may erase the entry. The map is keyed by the address as given, while the
// record holds its bounded form.
BackupSessions::Open& BackupSessions::open_session(const upload::UploadPeer& peer, Clock::time_point now) {
    auto found = open_.find(peer.address);
    if (found == open_.end()) {
        Open session;
        session.record.address = display_text(peer.address, 64);
        // Taken from the upload that opens the session; a different user agent later from the same
        // address does not change it.
        session.record.user_agent = display_text(peer.user_agent, user_agent_bytes);
        session.record.started_at = seconds_of(now);
        found = open_.emplace(peer.address, std::move(session)).first;
        logging::info(Target::lib, "{}", start_line(found->second.record));
    }
    Open& session = found->second;
    assert(session.record.ended_at == 0);  // an ended session is never in open_
    // Kept twice: at full precision for tick's comparison, and in whole seconds for the record.
    session.last_upload = now;
    session.record.last_upload_at = seconds_of(now);
    return session;
}

void BackupSessions::part_accepted(const upload::UploadPeer& peer, std::uint64_t bytes, bool committed_item,
                                   bool replaced_original) {
    std::lock_guard lock(open_mutex_);
    SessionRecord& record = open_session(peer, options_.now()).record;
    // Bytes grow with each accepted part, items only with the part that commits one. A file sent
    // in three parts of 4 MB adds 12 MB and one item.
    record.bytes += bytes;
    if (committed_item) ++record.items;
    if (committed_item && replaced_original) ++record.replaced;
}

void BackupSessions::part_refused(const upload::UploadPeer& peer, std::string_view file_name,
                                  std::string_view reason) {
    std::lock_guard lock(open_mutex_);
    // One reading of the clock serves both, so a session opened by a refusal starts at the same
    // second as its first failure.
    const auto now = options_.now();
    SessionRecord& record = open_session(peer, now).record;
    // Counted before the limit is checked: 60 refusals give a count of 60 with the first 50 kept.
    ++record.failure_count;
    if (record.failures.size() < session_failures_kept) {
        record.failures.push_back(
            {display_text(file_name, failure_name_bytes), display_text(reason, 1000), seconds_of(now)});
    }
}

// Takes the quiet sessions out under the lock and ends them after releasing it, because end()
// writes a file and locks open_mutex_ again for the hook, which would deadlock here.
void BackupSessions::tick() {
    std::vector<SessionRecord> ended;
    {
        std::lock_guard lock(open_mutex_);
        const auto now = options_.now();
        for (auto it = open_.begin(); it != open_.end();) {
            // With an end time of 5 minutes, a last upload at 12:00:00 keeps the session open at
            // 12:04:59 and ends it at 12:05:00.
            if (now - it->second.last_upload < options_.end_time) {
                ++it;
                continue;
            }
            SessionRecord record = std::move(it->second.record);
            // The session ended at its last upload: the quiet time is no part of it.
            record.ended_at = record.last_upload_at;
            ended.push_back(std::move(record));
            // erase returns the next element, so only the branch that keeps a session advances the
            // iterator.
            it = open_.erase(it);
        }
    }
    end(std::move(ended));
}

void BackupSessions::end_all() {
    std::vector<SessionRecord> ended;
    {
        std::lock_guard lock(open_mutex_);
        // Takes every session however recent its upload. The records moved from are cleared under
        // the same lock, so no other thread sees them, and a second call finds nothing to end.
        for (auto& [address, session] : open_) {
            session.record.ended_at = session.record.last_upload_at;
            ended.push_back(std::move(session.record));
        }
        open_.clear();
    }
    end(std::move(ended));
}

void BackupSessions::set_on_session_ended(EndedHook hook) {
    std::lock_guard lock(open_mutex_);
    hook_ = std::move(hook);
}

void BackupSessions::end(std::vector<SessionRecord> ended) {
    // A tick that ends nothing stops here, without reading or rewriting the history file.
    if (ended.empty()) return;
    {
        // Held from the load to the write, so two threads ending sessions at once cannot overwrite
        // each other's additions.
        std::lock_guard lock(history_mutex_);
        load_history_locked();
        for (const auto& record : ended) history_->push_back(record);
        history_ = bounded_history(std::move(*history_), seconds_of(options_.now()));
        write_history_locked();
    }
    // Once in the history, so that whoever reads the line finds the record.
    for (const auto& record : ended) logging::info(Target::lib, "{}", end_line(record));
    // Copied under the lock and called outside it, so the hook may itself call this object. A hook
    // replaced after the copy still runs for these sessions.
    EndedHook hook;
    {
        std::lock_guard lock(open_mutex_);
        hook = hook_;
    }
    if (!hook) return;
    for (const auto& record : ended) hook(record);
}

void BackupSessions::load_history_locked() {
    if (history_) return;
    // Set before reading, so each early exit below leaves an empty but present history, and the
    // file is not read again.
    history_.emplace();
    const fs::path file = history_path(options_);
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    auto text = read_file(file);
    if (text) {
        try {
            const auto json = nlohmann::json::parse(*text);
            // Filled apart from history_, so an entry that throws halfway leaves none of the
            // earlier ones behind.
            std::vector<SessionRecord> records;
            for (const auto& entry : json.at("sessions")) records.push_back(record_of(entry));
            history_ = bounded_history(std::move(records), seconds_of(options_.now()));
            return;
        } catch (const std::exception& e) {
            // Turns the exception into the same error a failed read gives, so both reach the one
            // warning below.
            text = Error{e.what()};
        }
    }
    // Never a reason to fail a backup: the file is set aside and a new history begins.
    fs::path damaged = file;
    damaged += ".damaged";
    // Frees the name, so that the next write does not replace the unreadable contents. A failed
    // rename is only added to the warning.
    fs::rename(file, damaged, ec);
    logging::warn(Target::lib, "备份会话记录无法读取，已另存为 {}: {}{}", damaged.string(), text.error().message,
                  ec ? " (另存失败: " + ec.message() + ")" : "");
}

// Needs history_mutex_ held and the history loaded, since it dereferences history_.
void BackupSessions::write_history_locked() {
    nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
    for (const auto& record : *history_) sessions.push_back(ended_json(record));
    const nlohmann::ordered_json json = {{"sessions", std::move(sessions)}};
    const fs::path file = history_path(options_);
    std::error_code ec;
    // The error is not looked at here: without the folder the write below fails and is logged.
    fs::create_directories(file.parent_path(), ec);
    // dump throws on invalid UTF-8, which is why the stored texts go through display_text first.
    // The mode lets only the owner read the addresses and file names. After a failed write the
    // records stay in memory and are written with the next session's end.
    if (auto written = platform::replace_file_atomically(file, json.dump(1) + "\n", 0600); !written) {
        logging::warn(Target::lib, "备份会话记录写入失败: {}", written.error().message);
    }
}

std::vector<SessionRecord> BackupSessions::current() const {
    std::lock_guard lock(open_mutex_);
    std::vector<SessionRecord> records;
    for (const auto& [address, session] : open_) records.push_back(session.record);
    // The map is ordered by address, so the order by start time has to be made here.
    std::sort(records.begin(), records.end(),
              [](const SessionRecord& a, const SessionRecord& b) { return a.started_at < b.started_at; });
    return records;
}

// Not const, since the first call may load the file and set a damaged one aside. Returns a copy,
// usable after the lock is released.
std::vector<SessionRecord> BackupSessions::history() {
    std::lock_guard lock(history_mutex_);
    load_history_locked();
    return *history_;
}

nlohmann::ordered_json BackupSessions::overview() {
    const std::vector<SessionRecord> open = current();
    const std::vector<SessionRecord> ended = history();
    const std::int64_t now = seconds_of(options_.now());

    nlohmann::ordered_json current_list = nlohmann::ordered_json::array();
    for (const auto& record : open) current_list.push_back(current_json(record, now));

    nlohmann::ordered_json recent = nlohmann::ordered_json::array();
    // Walks backwards because the history is held oldest first.
    for (auto it = ended.rbegin(); it != ended.rend() && recent.size() < recent_sessions_shown; ++it) {
        recent.push_back(ended_json(*it));
    }

    std::map<std::string, std::int64_t> last_backup;  // by address
    const auto note = [&last_backup](const std::string& address, std::int64_t at) {
        // A new address starts at 0, so its first time wins. Ended sessions at 100 and 300 and an
        // open one at 500 give 500.
        auto& latest = last_backup[address];
        latest = std::max(latest, at);
    };
    // An address with no open session is listed only while the bounded history still holds one of
    // its sessions.
    for (const auto& record : ended) note(record.address, record.ended_at);
    for (const auto& record : open) note(record.address, record.last_upload_at);
    std::vector<std::pair<std::string, std::int64_t>> devices(last_backup.begin(), last_backup.end());
    // Newest first; devices with equal times stay in the map's address order.
    std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    nlohmann::ordered_json device_list = nlohmann::ordered_json::array();
    for (const auto& [address, at] : devices) device_list.push_back({{"address", address}, {"last_backup_at", at}});

    return {{"current", std::move(current_list)}, {"recent", std::move(recent)}, {"devices", std::move(device_list)}};
}

}  // namespace vantrel::service

// Backup sessions: the uploads from one address, from its first upload until
// `backup_session_end_time` after its last. Owns the sessions in progress and
// their history, the file "sessions.json" in the user's state folder (never
// the catalogue): the last `session_history_limit` sessions of the last
// `session_history_age`, the file replaced whole at each session's end.
// A session's start and end are each logged as one line; its end is also
// told to the hook `on_session_ended`.
//
// Fails quietly for the backup: a history that cannot be read is logged and
// set aside ("sessions.json.damaged"), one that cannot be written is logged,
// and the uploads go on either way. Any thread: the upload route calls it on
// the blocking pool (or a connection's thread), the chores' tick and a stop
// on theirs, the commands on the window's worker or the bus export.
//
// States of one address: no session -> open (its first upload, accepted or
// refused) -> ended (no upload for the end time, looked at by tick(), or the
// service stopped: end_all()); an ended session is in the history only, and
// the address's next upload opens a new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "upload/upload_context.h"

namespace vantrel::service {

// A session ends this long after its last upload.
inline constexpr std::chrono::milliseconds backup_session_end_time = std::chrono::minutes(5);
// The history keeps at most this many sessions, and none that ended longer ago.
inline constexpr std::size_t session_history_limit = 1000;
inline constexpr std::chrono::seconds session_history_age = std::chrono::days(365);
// Failures kept per session (all are counted), and the bytes kept of a
// User-Agent or a file name, texts the phone chooses.
inline constexpr std::size_t session_failures_kept = 50;
inline constexpr std::size_t user_agent_bytes = 200;
inline constexpr std::size_t failure_name_bytes = 255;

struct SessionFailure {
    std::string name;    // the file name as sent, bounded; "" when none was read
    std::string reason;  // this side's reason, not the phone's reply
    std::int64_t at = 0;
};

// One session, in progress or ended. Times in seconds since 1970.
struct SessionRecord {
    std::string address;
    std::string user_agent;  // bounded, valid UTF-8, no control characters
    std::int64_t started_at = 0;
    std::int64_t last_upload_at = 0;
    std::int64_t ended_at = 0;  // 0 while in progress
    std::uint64_t items = 0;    // items committed
    std::uint64_t bytes = 0;    // bytes of acknowledged parts
    std::uint64_t replaced = 0;  // committed items that replaced an original
    std::vector<SessionFailure> failures;  // the first session_failures_kept
    std::uint64_t failure_count = 0;
};

struct BackupSessionsOptions {
    // The history file; backup_sessions_file() when empty.
    std::filesystem::path history_file;
    std::chrono::milliseconds end_time = backup_session_end_time;
    // The clock (tests set it).
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// "sessions.json" in the user's state folder, beside the log file.
std::filesystem::path backup_sessions_file();

// `text` as it may be written into a file and shown: valid UTF-8, control
// characters as spaces, at most `max_bytes` bytes, cut between characters.
std::string display_text(std::string_view text, std::size_t max_bytes);

// The history kept of `records` (oldest first) at `now` (seconds since
// 1970): those that ended within session_history_age, the newest
// session_history_limit of them.
std::vector<SessionRecord> bounded_history(std::vector<SessionRecord> records, std::int64_t now);

class BackupSessions final : public upload::UploadEvents {
public:
    using EndedHook = std::function<void(const SessionRecord&)>;

    explicit BackupSessions(BackupSessionsOptions options = {});

    // upload::UploadEvents: each opens the address's session when none is open.
    void part_accepted(const upload::UploadPeer& peer, std::uint64_t bytes, bool committed_item,
                       bool replaced_original) override;
    void part_refused(const upload::UploadPeer& peer, std::string_view file_name, std::string_view reason) override;

    // Ends the sessions whose last upload is end_time old (the chores' tick).
    void tick();
    // Ends every open session (the service stops).
    void end_all();
    // Told of each ended session after it is in the history, on the thread
    // that ended it, with no lock of this object held. Empty: nobody.
    void set_on_session_ended(EndedHook hook);

    std::chrono::milliseconds end_time() const { return options_.end_time; }
    // The open sessions, the oldest first.
    std::vector<SessionRecord> current() const;
    // The history, the oldest first (read from the file at the first need).
    std::vector<SessionRecord> history();

    // The answer of the command "get_sessions": the open sessions, the last
    // 20 ended (newest first) and each address's last backup.
    nlohmann::ordered_json overview();

private:
    struct Open {
        SessionRecord record;
        std::chrono::system_clock::time_point last_upload;
    };
    Open& open_session(const upload::UploadPeer& peer, std::chrono::system_clock::time_point now);
    void end(std::vector<SessionRecord> ended);
    void load_history_locked();
    void write_history_locked();

    const BackupSessionsOptions options_;

    // Guards open_ and hook_: the uploads' threads, the tick and the
    // commands meet here. Never held while the history's lock is taken.
    mutable std::mutex open_mutex_;
    std::map<std::string, Open> open_;  // by address
    EndedHook hook_;

    // Guards history_ and the file: one writer at a time, and a reader sees
    // the history either before or after a session is added.
    std::mutex history_mutex_;
    std::optional<std::vector<SessionRecord>> history_;  // absent until read
};

}  // namespace vantrel::service

// The lock that keeps a backup folder to one service: an exclusive flock on
// the hidden file ".vantrel-lock" at the folder's root, and inside it a record
// of the owner (machine, boot, process and its start time, program, user,
// host) for the case the flock cannot see: a network file system shared by
// two computers. take() fails with `held_by_another_code` and the holder's
// description when another process holds either; any other failure carries
// the system's error. A FolderLock is held until it is destroyed; the record
// is cleared then, so a clean stop leaves no owner behind. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vantrel::platform {

inline constexpr std::string_view lock_file_name = ".vantrel-lock";

// Error::code of a start refused because another process holds the folder
// or the port; no errno or SQLite code is negative.
inline constexpr int held_by_another_code = -1000;

struct OwnerRecord {
    std::string machine_id;
    std::string boot_id;
    pid_t pid = 0;
    // In clock ticks after boot (/proc/<pid>/stat): with the boot id it tells
    // the process from a later one that got the same pid.
    std::uint64_t start_time = 0;
    std::string program;
    std::string user;
    std::string host;

    bool operator==(const OwnerRecord&) const = default;
};

// The record of the calling process, `program` as given.
Result<OwnerRecord> this_process_record(std::string_view program);

std::string format_record(const OwnerRecord& record);
// Absent for an empty or unreadable record (a file that holds no owner).
std::optional<OwnerRecord> parse_record(std::string_view text);

// What the machine says about another process, so that tests can stand in
// for a reboot or a dead process.
struct ProcessProbe {
    std::string machine_id;
    std::string boot_id;
    // The start time of process `pid`, absent when no such process exists.
    std::optional<std::uint64_t> (*start_time_of)(pid_t pid) = nullptr;
};
ProcessProbe system_process_probe();

// Whether `record` can no longer have an owner: written on this machine, and
// either in an earlier boot or by a process that is gone (no process with its
// pid and start time). A record of another machine is stale only where the
// flock speaks for every holder, that is on a file system that is not shared
// over the network (`shared_file_system` false).
bool is_stale(const OwnerRecord& record, const ProcessProbe& probe, bool shared_file_system);

// The words the window and the terminal show for a folder held by `holder`.
std::string describe_holder(const OwnerRecord& holder);

class FolderLock {
public:
    // Takes the lock of `folder` for `self`. A folder that takes no writes is
    // locked through a read-only descriptor when its lock file exists, and
    // served without a lock file otherwise (nothing can be written there).
    static Result<FolderLock> take(const std::filesystem::path& folder, const OwnerRecord& self,
                                   const ProcessProbe& probe = system_process_probe());

    FolderLock(FolderLock&&) noexcept = default;
    FolderLock& operator=(FolderLock&&) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    const std::filesystem::path& folder() const { return folder_; }
    // False for a read-only folder served without a lock file.
    bool holds_file() const { return fd_.valid(); }

private:
    FolderLock(std::filesystem::path folder, UniqueFd fd, bool wrote_record)
        : folder_(std::move(folder)), fd_(std::move(fd)), wrote_record_(wrote_record) {}
    void release();

    std::filesystem::path folder_;
    UniqueFd fd_;
    bool wrote_record_ = false;
};

}  // namespace vantrel::platform

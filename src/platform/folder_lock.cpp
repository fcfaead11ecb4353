/*
 * Claims a folder for one process through a flock and a text record in the lock file. take() opens
 * the file, tries the flock, and then judges the record left inside with is_stale(), because a
 * network file system can hide a holder on another computer from the flock. Only after both tests
 * pass does it write its own record. release() empties the record and then closes the descriptor,
 * in that order. The record travels as key=value lines between format_record() and parse_record(),
 * and ProcessProbe supplies the facts about this machine it is compared with.
 */
#include "platform/folder_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>

#include "common/errno_error.h"
#include "common/file_io.h"
#include "platform/file_system_type.h"

namespace vantrel::platform {

namespace {

// A record is a few short lines; anything longer is not one of ours.
constexpr std::size_t record_limit = 4096;

std::string first_line(std::string text) {
    if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    return text;
}

// A file that cannot be read gives an empty string, the same as an empty first line.
std::string read_first_line(const char* path) {
    auto text = read_file(path, record_limit);
    return text ? first_line(std::move(*text)) : std::string();
}

// Accepts the text only when it is a number from first to last character; a blank, a trailing
// letter or an overflow of `Number` gives nothing.
template <class Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Field 22 of /proc/<pid>/stat. The command name in field 2 may hold blanks
// and parentheses, so the count starts after its last ')'.
std::optional<std::uint64_t> system_start_time_of(pid_t pid) {
    auto stat = read_file(fmt::format("/proc/{}/stat", pid), record_limit);
    if (!stat) return std::nullopt;
    // For "12 (a) b) S 1 ..." the last ')' ends the name, and the rest begins with " S 1", where S
    // is field 3.
    const auto name_end = stat->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(name_end + 1);
    // Fields 3 to 21 come before the start time.
    for (int field = 3; field <= 22; ++field) {
        // Each turn drops the blanks before a field, takes the text up to the next blank and
        // removes it, so `rest` begins right after the field just counted. Text that runs out
        // before field 22 gives nothing.
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        const std::string_view value = rest.substr(0, end);
        if (field == 22) return parse_number<std::uint64_t>(value);
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

// The name is copied into the returned string while `buffer`, which the passwd entry points into,
// still exists. A user without an account entry is shown by number.
std::string user_name() {
    std::array<char, 1024> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
    return std::to_string(geteuid());
}

std::string host_name() {
    std::array<char, 256> buffer{};
    // One byte is held back so that a name cut to fit still ends in the zero the array was filled
    // with.
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
    return buffer.data();
}

// File systems that another computer may have mounted at the same time,
// where a flock taken here may not reach the other computer's processes.
bool is_shared_file_system(const std::filesystem::path& folder) {
    // Names are compared whole, so a FUSE type that is not listed counts as local. A failed query
    // counts as shared, which makes is_stale() keep another machine's record.
    auto type = system_file_system_probe().type_name(folder);
    if (!type) return true;  // unknown: the flock alone is not trusted
    constexpr std::string_view shared[] = {"nfs",       "nfs4",   "cifs",      "smb3",       "smbfs",
                                           "9p",        "ceph",   "glusterfs", "fuse.sshfs", "fuse.rclone",
                                           "fuse.glusterfs", "afs", "lustre",  "gfs2",       "ocfs2"};
    for (const auto name : shared) {
        if (*type == name) return true;
    }
    return false;
}

// Tells three outcomes apart: an error when reading fails, an empty optional when the file holds
// no usable owner, and the record otherwise. pread leaves the descriptor's position alone. At most
// record_limit bytes are read.
Result<std::optional<OwnerRecord>> read_record(int fd) {
    std::string text;
    text.resize(record_limit);
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::pread(fd, text.data() + filled, text.size() - filled, static_cast<off_t>(filled));
        // A signal may interrupt the read before any byte arrives; that is no failure, so the same
        // offset is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno_error(errno);
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return parse_record(text);
}

// Call it only with the flock held. Truncating first keeps the tail of a longer old record from
// surviving behind a shorter new one. A crash between truncating and writing leaves an empty file,
// which parse_record() takes as having no owner.
Status write_record(int fd, const OwnerRecord& record) {
    if (::ftruncate(fd, 0) != 0) return errno_error(errno).with_context("清空锁文件失败");
    if (::lseek(fd, 0, SEEK_SET) < 0) return errno_error(errno);
    if (auto written = write_all(fd, format_record(record)); !written) {
        return written.error().with_context("写入锁文件失败");
    }
    // The record must outlive a crash of this computer: the next start
    // judges it by the boot id.
    if (::fdatasync(fd) != 0) return errno_error(errno).with_context("同步锁文件失败");
    return {};
}

Error held_error(const OwnerRecord& holder) { return Error{describe_holder(holder), held_by_another_code}; }

Error held_error_without_record() {
    return Error{"备份文件夹正被另一个 Vantrel 服务使用（它的进程未留下说明）。请先停止那个服务",
                 held_by_another_code};
}

// These errors mean the file cannot be opened for writing, though it may still be readable. EACCES
// also comes up when another user owns the lock file, whose mode of 0644 lets others read it.
bool read_only_folder(int open_errno) { return open_errno == EROFS || open_errno == EACCES || open_errno == EPERM; }

}  // namespace

Result<OwnerRecord> this_process_record(std::string_view program) {
    OwnerRecord record;
    record.machine_id = read_first_line("/etc/machine-id");
    record.boot_id = read_first_line("/proc/sys/kernel/random/boot_id");
    record.pid = ::getpid();
    // Without a start time is_stale() could not tell this process from a later one with the same
    // pid, so this is the one failure that is reported; the other fields may stay empty.
    const auto start = system_start_time_of(record.pid);
    if (!start) return Error{"cannot read this process's start time from /proc"};
    record.start_time = *start;
    record.program = std::string(program);
    record.user = user_name();
    record.host = host_name();
    return record;
}

// The keys must match those in parse_record(). A value must not contain a newline, since the
// parser would end it there; an '=' inside a value is fine, because the parser splits at the first
// one.
std::string format_record(const OwnerRecord& record) {
    return fmt::format("machine-id={}\nboot-id={}\npid={}\nstart-time={}\nprogram={}\nuser={}\nhost={}\n",
                       record.machine_id, record.boot_id, record.pid, record.start_time, record.program, record.user,
                       record.host);
}

// Lines without '=' and unknown keys are skipped, and a repeated key takes its last value. The
// pid, start time, machine id and boot id are required because is_stale() decides by them;
// program, user and host only serve the message.
std::optional<OwnerRecord> parse_record(std::string_view text) {
    OwnerRecord record;
    bool has_pid = false;
    bool has_start = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The last line may lack its newline. npos + 1 would wrap to 0, remove nothing and loop
        // forever, so that case takes the whole rest.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        if (key == "machine-id") record.machine_id = value;
        else if (key == "boot-id") record.boot_id = value;
        else if (key == "program") record.program = value;
        else if (key == "user") record.user = value;
        else if (key == "host") record.host = value;
        else if (key == "pid") {
            const auto pid = parse_number<pid_t>(value);
            if (!pid || *pid <= 0) return std::nullopt;
            record.pid = *pid;
            has_pid = true;
        } else if (key == "start-time") {
            const auto start = parse_number<std::uint64_t>(value);
            if (!start) return std::nullopt;
            record.start_time = *start;
            has_start = true;
        }
    }
    if (!has_pid || !has_start || record.machine_id.empty() || record.boot_id.empty()) return std::nullopt;
    return record;
}

// The two ids are read once, here, while start times are looked up when is_stale() asks for them.
ProcessProbe system_process_probe() {
    return ProcessProbe{read_first_line("/etc/machine-id"), read_first_line("/proc/sys/kernel/random/boot_id"),
                        &system_start_time_of};
}

// The order of the tests matters. Boot ids, pids and start times mean something only on the
// machine that wrote them, and a pid with its start time only within one boot. Suppose the record
// holds pid 4210 with start time 88123 from this boot: if 4210 now started at 99000, the number
// was reused and the record is stale; if it still says 88123, the owner is alive.
bool is_stale(const OwnerRecord& record, const ProcessProbe& probe, bool shared_file_system) {
    if (record.machine_id != probe.machine_id) return !shared_file_system;
    if (record.boot_id != probe.boot_id) return true;
    const auto start = probe.start_time_of(record.pid);
    return !start || *start != record.start_time;
}

std::string describe_holder(const OwnerRecord& holder) {
    return fmt::format("备份文件夹正被另一个 Vantrel 服务使用：{}（进程 {}，用户 {}，主机 {}）。请先停止那个服务",
                       holder.program.empty() ? "未知程序" : holder.program, holder.pid,
                       holder.user.empty() ? "未知" : holder.user, holder.host.empty() ? "未知" : holder.host);
}

// The steps run from open to flock to judging the old record to writing the new one. The record is
// rewritten only under the flock, so two processes that the flock does separate cannot both pass
// the check.
Result<FolderLock> FolderLock::take(const std::filesystem::path& folder, const OwnerRecord& self,
                                    const ProcessProbe& probe) {
    const auto path = folder / lock_file_name;
    // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would hold the
    // flock after this service has closed its own. O_NOFOLLOW makes the open fail when the lock
    // file is a symbolic link, so no file elsewhere gets truncated.
    constexpr int common_flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    bool writable = true;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | common_flags, 0644));
    if (!fd.valid() && read_only_folder(errno)) {
        // Saved because the second open overwrites errno; if that one fails too, the first error
        // is the one reported.
        const int write_errno = errno;
        writable = false;
        fd = UniqueFd(::open(path.c_str(), O_RDONLY | common_flags));
        // Nothing can be written to a read-only folder, so no second service
        // can harm it: it is served without a lock file.
        if (!fd.valid() && errno == ENOENT) return FolderLock(folder, UniqueFd(), false);
        if (!fd.valid()) return errno_error(write_errno).with_context("无法打开备份文件夹的锁文件");
    }
    if (!fd.valid()) return errno_error(errno).with_context("无法打开备份文件夹的锁文件");

    // LOCK_NB returns at once instead of waiting for the holder to stop. EWOULDBLOCK is the only
    // errno that means somebody else has the lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return errno_error(errno).with_context("无法锁定备份文件夹");
        // Read without the lock, so the holder may be between truncating and writing, or may have
        // left no record. The refusal then goes out without a name.
        auto holder = read_record(fd.get());
        if (holder && *holder) return held_error(**holder);
        return held_error_without_record();
    }

    auto previous = read_record(fd.get());
    if (!previous) return previous.error().with_context("无法读取备份文件夹的锁文件");
    // The file system type is looked up only when a record of some other process exists. With
    // another machine's record on ext4, the flock just taken settles it and the record is
    // replaced; on nfs the same record refuses the start.
    if (*previous && !(**previous == self) && !is_stale(**previous, probe, is_shared_file_system(folder))) {
        return held_error(**previous);
    }
    // The flock is held here, but no record was written, so release() must not try to clear one.
    if (!writable) return FolderLock(folder, std::move(fd), false);
    if (auto written = write_record(fd.get(), self); !written) return written.error();
    return FolderLock(folder, std::move(fd), true);
}

// Written out because the lock already held has to be released first: replacing fd_ directly would
// skip clearing its record.
FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        release();
        folder_ = std::move(other.folder_);
        fd_ = std::move(other.fd_);
        wrote_record_ = other.wrote_record_;
    }
    return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
    // Also covers a folder served without a lock file. wrote_record_ is not reset in a lock that
    // was moved from, so the descriptor is what decides here. The truncation below has to come
    // before the close: once the flock is gone, another service may have written its own record.
    if (!fd_.valid()) return;
    // A clean stop leaves no owner: the next start, on any computer, finds
    // an empty record. The flock goes with the descriptor.
    if (wrote_record_) (void)::ftruncate(fd_.get(), 0);
    (void)fd_.close();
}

}  // namespace vantrel::platform

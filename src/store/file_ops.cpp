/*
 * Turns POSIX and Linux file calls into result values that carry errno, and builds two helpers on
 * top. One makes folders below a root and refuses symbolic links on the way; the other runs jobs
 * on several threads and gathers their outcomes. The FileOps methods keep no state, so one shared
 * object can serve every thread.
 */
#include "store/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <system_error>

#include "common/errno_error.h"
#include "common/file_io.h"
#include "catalogue/stored_links.h"
#include "logging/log.h"
#include "platform/backup_folder_handle.h"
#include "platform/directories.h"
#include "platform/extended_attributes.h"
#include "platform/open_beneath.h"

namespace vantrel::store {

Result<UniqueFd> FileOps::create(const std::filesystem::path& path) const {
    // O_NOFOLLOW covers only the last component of the path; links among the folders above it are
    // what make_folders_beneath looks for.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno_error(errno);
    return UniqueFd(fd);
}

Status FileOps::write_all(int fd, std::string_view data) const { return vantrel::write_all(fd, data); }

Status FileOps::start_writeback(int fd, std::uint64_t offset, std::uint64_t length) const {
    // The WRITE flag alone submits the dirty pages of the range and does not wait for them to
    // finish. Neither this call nor wait_writeback writes the file's metadata or flushes the
    // drive's cache, so a sync is still needed before the file counts as durable.
    if (::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE) !=
        0) {
        return errno_error(errno);
    }
    return {};
}

Status FileOps::wait_writeback(int fd, std::uint64_t offset, std::uint64_t length) const {
    // The three flags work in order: wait for writes already under way, submit pages dirtied
    // since, then wait for those too. Without the first, a page dirtied again during its writeback
    // could be missed.
    if (::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
        return errno_error(errno);
    }
    return {};
}

Status FileOps::sync_data(int fd) const {
    if (::fdatasync(fd) != 0) return errno_error(errno);
    return {};
}

Status FileOps::sync_whole(int fd) const {
    if (::fsync(fd) != 0) return errno_error(errno);
    return {};
}

Status FileOps::set_attribute(int fd, std::string_view name, std::string_view value) const {
    return platform::set_user_attribute(fd, name, value);
}

Status FileOps::sync_directory(const std::filesystem::path& path) const { return sync_file_at(path); }

Status FileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_error(errno);
    return {};
}

Status FileOps::exchange(const std::filesystem::path& a, const std::filesystem::path& b) const {
    // A plain rename would drop what stood at `b`; exchanged, it ends up at `a`, where the earlier
    // file can still be kept.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return errno_error(errno);
    return {};
}

Status FileOps::set_modified_time(const std::filesystem::path& path, std::int64_t seconds) const {
    // Opened for reading, as the stored file is not written again.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return errno_error(errno);
    // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
    // time, in whole seconds.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    if (::futimens(fd.get(), times) != 0) return errno_error(errno);
    return fd.close();
}

Status FileOps::sync_file(const std::filesystem::path& path) const { return sync_file_at(path); }

Result<bool> FileOps::make_directories(const std::filesystem::path& path) const {
    return platform::create_directories(path);
}

Status FileOps::remove(const std::filesystem::path& path) const {
    if (::unlink(path.c_str()) != 0) return errno_error(errno);
    return {};
}

const FileOps& system_file_ops() {
    static const FileOps ops;
    return ops;
}

namespace {

// Fails when a part of `names` below `folder` that exists is a link.
Status refuse_links(const std::filesystem::path& folder, const std::vector<std::string>& names) {
    const auto link = platform::first_link_beneath(folder, names);
    if (!link) return {};
    catalogue::warn_stored_link(logging::Target::server, link->path);
    return Error{platform::shown_path(link->path).string() + " is a symbolic link", ELOOP};
}

}  // namespace

Result<bool> make_folders_beneath(const FileOps& ops, const std::filesystem::path& folder,
                                  const std::filesystem::path& relative) {
    const auto names = platform::names_of_path(relative.native());
    // Checked before anything is made, so that a link already in the path does not get folders
    // created at its target.
    if (auto before = refuse_links(folder, names); !before) return before.error();
    auto made = ops.make_directories(folder / relative);
    if (!made) return made;
    // Made just now or there before: what stands there now is no link.
    if (auto opened = platform::open_folder_beneath(folder, names); !opened) {
        // The open failed. A link that appeared meanwhile is reported as such; otherwise the error
        // of the open itself is returned.
        if (auto after = refuse_links(folder, names); !after) return after.error();
        return opened.error();
    }
    return made;
}

std::vector<Status> run_together(const std::vector<std::function<Status()>>& jobs) {
    std::vector<Status> outcomes(jobs.size());
    // The job's index travels with its future, because a job that got no thread has no entry here.
    // With three jobs where job 0 finds no thread, `running` holds just job 1, and job 2 runs on
    // the calling thread.
    std::vector<std::pair<std::size_t, std::future<Status>>> running;
    // The last job runs on the calling thread, which would only wait otherwise.
    for (std::size_t i = 0; i + 1 < jobs.size(); ++i) {
        try {
            running.emplace_back(i, std::async(std::launch::async, jobs[i]));
        } catch (const std::system_error&) {
            outcomes[i] = jobs[i]();  // no thread to be had: one after the other then
        }
    }
    if (!jobs.empty()) outcomes.back() = jobs.back()();
    // get() waits for the thread, so nothing that a job refers to has to outlive this call.
    for (auto& [index, outcome] : running) outcomes[index] = outcome.get();
    return outcomes;
}

Status sync_together(const std::vector<std::function<Status()>>& syncs) {
    // Every sync has ended by now, also after a failure; the first failure in the given order is
    // returned, not the earliest in time.
    for (auto& outcome : run_together(syncs)) {
        if (!outcome) return outcome;
    }
    return {};
}

}  // namespace vantrel::store

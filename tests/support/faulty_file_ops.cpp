/*
 * Puts a check in front of the overridden file-system calls: it notes the call, then gives either
 * an errno to fail with or 0, upon which the real call runs. A call made to fail therefore never
 * touches the disk. Operations not overridden here go straight to the base class and leave no
 * record.
 */
#include "support/faulty_file_ops.h"

#include "common/errno_error.h"
#include "platform/backup_folder_handle.h"

namespace vantrel::testing {

namespace fs = std::filesystem;

// Returns the object itself, so several faults can be set up in one chained expression.
FaultyFileOps& FaultyFileOps::fail(Call call, int errnum, std::string path_part, int skip) {
    std::lock_guard lock(mutex_);
    faults_.push_back({call, errnum, std::move(path_part), skip});
    return *this;
}

std::vector<fs::path> FaultyFileOps::paths_of(Call call) const {
    std::lock_guard lock(mutex_);
    std::vector<fs::path> paths;
    for (const auto& [made, path] : calls_) {
        if (made == call) paths.push_back(path);
    }
    return paths;
}

std::vector<FaultyFileOps::Call> FaultyFileOps::calls() const {
    std::lock_guard lock(mutex_);
    std::vector<Call> made;
    for (const auto& entry : calls_) made.push_back(entry.first);
    return made;
}

int FaultyFileOps::check(Call call, const fs::path& path) const {
    std::lock_guard lock(mutex_);
    // Noted before the faults are looked at, so a call that is made to fail appears in the record
    // too.
    calls_.emplace_back(call, platform::shown_path(path));
    const bool is_move = call == Call::rename || call == Call::exchange;
    for (auto& fault : faults_) {
        if (fault.call != call && !(fault.call == Call::move && is_move)) continue;
        if (!fault.path_part.empty() && path.string().find(fault.path_part) == std::string::npos) continue;
        // With skip 1 the first match compares 0 with 1 and passes, the second compares 1 with 1
        // and fails, and later ones pass again. Returning here means that faults further down the
        // list do not count this call.
        if (fault.seen++ == fault.skip) return fault.errnum;
    }
    return 0;
}

Result<UniqueFd> FaultyFileOps::create(const fs::path& path) const {
    if (const int failure = check(Call::create, path)) return errno_error(failure);
    return FileOps::create(path);
}

Status FaultyFileOps::write_all(int fd, std::string_view data) const {
    // Calls on a descriptor have no path, so a fault with a non-empty `path_part` never matches
    // them.
    if (const int failure = check(Call::write, {})) return errno_error(failure);
    return FileOps::write_all(fd, data);
}

Status FaultyFileOps::sync_data(int fd) const {
    if (const int failure = check(Call::sync_data, {})) return errno_error(failure);
    return FileOps::sync_data(fd);
}

Status FaultyFileOps::sync_whole(int fd) const {
    if (const int failure = check(Call::sync_data, {})) return errno_error(failure);
    return FileOps::sync_whole(fd);
}

Status FaultyFileOps::sync_directory(const fs::path& path) const {
    if (const int failure = check(Call::sync_directory, path)) return errno_error(failure);
    return FileOps::sync_directory(path);
}

Status FaultyFileOps::rename(const fs::path& from, const fs::path& to) const {
    if (const int failure = check(Call::rename, to)) return errno_error(failure);
    return FileOps::rename(from, to);
}

Status FaultyFileOps::exchange(const fs::path& a, const fs::path& b) const {
    if (const int failure = check(Call::exchange, b)) return errno_error(failure);
    return FileOps::exchange(a, b);
}

Result<bool> FaultyFileOps::make_directories(const fs::path& path) const {
    if (const int failure = check(Call::make_directories, path)) return errno_error(failure);
    return FileOps::make_directories(path);
}

}  // namespace vantrel::testing

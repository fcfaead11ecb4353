/*
 * Finds the configuration folder, and replaces or removes single files so that the change lasts
 * through a crash. A replacement goes through a temporary file: fill() sets its mode, writes,
 * syncs and closes it, then the rename puts it in place and the folder is synced. Each step runs
 * only if the one before succeeded, and a failure up to the rename deletes the temporary file.
 */
#include "platform/config_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/errno_error.h"
#include "common/file_io.h"
#include "common/unique_fd.h"

namespace vantrel::platform {

namespace fs = std::filesystem;

namespace {

fs::path home_directory() {
    // An empty HOME counts as unset; the password database is asked next, and the root folder is
    // the last resort.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return "/";
}

Error failed_at(const fs::path& path, int errnum) { return errno_error(errnum).with_context(path.string()); }

// The temporary file's writes, synced; closes it.
Status fill(UniqueFd file, const fs::path& temporary, std::string_view content, mode_t mode) {
    // mkstemp made it 0600; the mode is set exactly, whatever the umask.
    if (::fchmod(file.get(), mode) != 0) return failed_at(temporary, errno);
    if (auto written = write_all(file.get(), content); !written) return written.error().with_context(temporary.string());
    // Must come before the rename: otherwise a crash could leave the final name on a file whose
    // data never reached the disk.
    if (::fsync(file.get()) != 0) return failed_at(temporary, errno);
    if (auto closed = file.close(); !closed) return closed.error().with_context(temporary.string());
    return {};
}

}  // namespace

fs::path config_home() {
    // The XDG rule: only an absolute value counts.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
    return home_directory() / ".config";
}

Status replace_file_atomically(const fs::path& file, std::string_view content, mode_t mode) {
    // A bare name such as "a.conf" has no parent, and an empty path could not be opened for the
    // sync.
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    // For /srv/x/a.conf this is /srv/x/.a.conf.XXXXXX, whose X's mkostemp overwrites in place.
    // Sharing the folder keeps the rename within one file system, where it is atomic.
    std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    UniqueFd temporary_fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!temporary_fd.valid()) return failed_at(pattern, errno);
    const fs::path temporary = pattern;
    Status done = fill(std::move(temporary_fd), temporary, content, mode);
    if (done && ::rename(temporary.c_str(), file.c_str()) != 0) done = failed_at(file, errno);
    if (!done) {
        ::unlink(temporary.c_str());
        return done;
    }
    // The rename itself, so that a crash leaves the old file or the new one.
    if (auto synced = sync_file_at(folder); !synced) return synced.error().with_context(folder.string());
    return {};
}

Result<bool> remove_file_durably(const fs::path& file) {
    if (::unlink(file.c_str()) != 0) {
        // A file already gone is no error, and there is no removal to sync.
        if (errno == ENOENT) return false;
        return failed_at(file, errno);
    }
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    if (auto synced = sync_file_at(folder); !synced) return synced.error().with_context(folder.string());
    return true;
}

}  // namespace vantrel::platform

/*
 * Opens a catalogue for reading with no file created beside it, choosing between a plain read-only
 * and an immutable connection by which side files exist, then reads once to prove the file usable.
 */
#include "catalogue/untouched_catalogue.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/errno_error.h"

namespace vantrel::catalogue {

namespace {

// Uses lstat, so a symbolic link is not followed and counts as no regular file, as does any path
// that cannot be examined.
bool regular_file_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<Connection> open_untouched(const std::filesystem::path& catalogue) {
    if (!regular_file_at(catalogue)) return errno_error(ENOENT).with_context(catalogue.string());
    const bool in_use = regular_file_at(catalogue.string() + "-wal") && regular_file_at(catalogue.string() + "-shm");
    auto connection = Connection::open_read_only(catalogue, !in_use);
    if (!connection) return connection.error();
    // Opening is lazy: the first read tells whether the file is a catalogue.
    if (auto read = connection->query_int64("SELECT COUNT(*) FROM sqlite_master"); !read) return read.error();
    return connection;
}

}  // namespace vantrel::catalogue

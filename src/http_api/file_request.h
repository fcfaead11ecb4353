// How a request for a stored file is answered, from the file's identity and
// the request's Range and conditional headers: the whole file (200), one
// byte range (206), "not modified" (304) or an unsatisfiable range (416).
// Pure functions of their inputs; any thread. Headers that cannot be read
// are ignored, as if they had not been sent, so the answer falls back to 200.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::http_api {

// What identifies one version of a file: replacing the file (a rename onto
// its name) changes the inode, rewriting it changes the time or the size.
struct FileIdentity {
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    static FileIdentity of(const struct stat& metadata);
};

// The strong entity tag of that version, quoted: "<inode>-<size>-<mtime>" in hex.
std::string strong_etag(const FileIdentity& file);

// The preferred HTTP date form, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t seconds_since_epoch);
// Seconds since the epoch of a date in that form; absent for anything else.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The request's headers that decide the answer, empty when not sent.
struct FileRequestHeaders {
    std::string_view range = {};
    std::string_view if_range = {};
    std::string_view if_none_match = {};
    std::string_view if_modified_since = {};
};

enum class FileAnswer { whole, partial, not_modified, unsatisfiable };

struct FilePlan {
    FileAnswer answer = FileAnswer::whole;
    // The bytes the body carries: the whole file, the range, or none.
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

FilePlan plan_file_reply(const FileIdentity& file, const FileRequestHeaders& request);

}  // namespace vantrel::http_api

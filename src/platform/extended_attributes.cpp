/*
 * Sets an attribute through a descriptor and reads one by path, without following a link at its
 * end. The folder check uses both on a scratch file, so it exercises the same calls as real use.
 */
#include "platform/extended_attributes.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"
#include "common/unique_fd.h"

namespace vantrel::platform {

Status set_user_attribute(int fd, std::string_view name, std::string_view value) {
    // The system call needs a terminated string, which a string_view does not promise. Flags of 0
    // create the attribute or replace its value.
    const std::string key(name);
    if (::fsetxattr(fd, key.c_str(), value.data(), value.size(), 0) != 0) {
        return errno_error(errno).with_context("setxattr " + key);
    }
    return {};
}

Result<std::optional<std::string>> read_user_attribute(const std::filesystem::path& file, std::string_view name) {
    const std::string key(name);
    // Sized by asking first; a value that grew meanwhile is asked again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ssize_t size = ::lgetxattr(file.c_str(), key.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::string>();
            return errno_error(errno).with_context("getxattr " + file.string());
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t read = ::lgetxattr(file.c_str(), key.c_str(), value.data(), value.size());
        if (read >= 0) {
            // The value may have shrunk since it was sized: sized at 12 and read as 8, it is cut
            // to 8.
            value.resize(static_cast<std::size_t>(read));
            return std::optional<std::string>(std::move(value));
        }
        if (errno != ERANGE) return errno_error(errno).with_context("getxattr " + file.string());
    }
    // Three rounds in a row found the value larger than just measured; giving up bounds the loop.
    return errno_error(ERANGE).with_context("getxattr " + file.string());
}

bool takes_user_attributes(const std::filesystem::path& folder) {
    const auto probe = folder / ".vantrel-xattr-probe";
    // O_TRUNC reuses a scratch file left by an interrupted run. A folder that cannot be written
    // gives false too.
    UniqueFd fd(::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return false;
    constexpr std::string_view name = "user.vantrel.probe";
    constexpr std::string_view value = "1";
    const bool set = set_user_attribute(fd.get(), name, value).ok();
    (void)fd.close();
    bool whole = false;
    if (set) {
        auto read = read_user_attribute(probe, name);
        // A successful set is not taken as proof: the read must succeed, find the attribute and
        // return the same bytes.
        whole = read && *read && **read == value;
    }
    ::unlink(probe.c_str());
    return whole;
}

}  // namespace vantrel::platform

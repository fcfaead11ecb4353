/*
 * Walks down from a root folder one name at a time, opening each name relative to the descriptor
 * of the folder before it and refusing symbolic links. Files and folders share this walk; a file's
 * last name is opened separately and its type checked. The link lookup at the end works on paths
 * instead and opens nothing, so it can explain a refusal but does not take part in one.
 */
#include "platform/open_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/errno_error.h"

namespace vantrel::platform {

namespace {

bool is_plain_name(const std::string& name) {
    // A NUL has to be refused as well, because c_str() would end the name there and a different
    // name would be opened.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool is_link_at(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// The error of a failed openat with O_NOFOLLOW: a link asked to be a folder
// fails with ENOTDIR, which is told apart here as ELOOP.
Error open_failure(int folder, const std::string& name) {
    // Saved first, because the fstatat() in is_link_at may overwrite errno.
    const int failure = errno;
    if (failure == ENOTDIR && is_link_at(folder, name)) return errno_error(ELOOP);
    return errno_error(failure);
}

Result<UniqueFd> open_root(const std::filesystem::path& root) {
    // No O_NOFOLLOW here: links in the root's own path are followed, unlike those below it.
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return errno_error(errno);
    return folder;
}

// The folder that holds the last name: every name but the last walked.
Result<UniqueFd> walk_folders(const std::filesystem::path& root, const std::vector<std::string>& names,
                              std::size_t count) {
    // Checks all the names, also the last one that open_file_beneath leaves out of count, before
    // anything is opened.
    for (const auto& name : names) {
        if (!is_plain_name(name)) return errno_error(EINVAL);
    }
    auto folder = open_root(root);
    if (!folder) return folder;
    for (std::size_t i = 0; i < count; ++i) {
        // Going through the parent's descriptor keeps the walk in the folder already opened, even
        // if its path is renamed or replaced meanwhile.
        UniqueFd next(::openat(folder->get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return open_failure(folder->get(), names[i]);
        *folder = std::move(next);
    }
    return folder;
}

}  // namespace

Result<UniqueFd> open_file_beneath(const std::filesystem::path& root, const std::vector<std::string>& names) {
    // Without this, names.size() - 1 would wrap around to a huge count.
    if (names.empty()) return errno_error(EINVAL);
    auto folder = walk_folders(root, names, names.size() - 1);
    if (!folder) return folder;
    // O_NONBLOCK: a FIFO placed there must not hang the caller in open().
    UniqueFd file(::openat(folder->get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return open_failure(folder->get(), names.back());
    struct stat info {};
    // Asks the open descriptor and not the path, so the file examined is the one returned.
    if (::fstat(file.get(), &info) != 0) return errno_error(errno);
    if (S_ISDIR(info.st_mode)) return errno_error(EISDIR);
    if (!S_ISREG(info.st_mode)) return errno_error(EACCES);
    return file;
}

Result<UniqueFd> open_folder_beneath(const std::filesystem::path& root, const std::vector<std::string>& names) {
    return walk_folders(root, names, names.size());
}

std::vector<std::string> names_of_path(std::string_view relative) {
    std::vector<std::string> names;
    while (!relative.empty()) {
        const auto end = relative.find('/');
        // An empty part starts with its own "/", so end is 0: "a//b/" gives "a" and "b". The parts
        // "." and ".." are kept here and refused later by is_plain_name.
        if (end != 0) names.emplace_back(relative.substr(0, end));
        relative.remove_prefix(end == std::string_view::npos ? relative.size() : end + 1);
    }
    return names;
}

std::optional<LinkBeneath> first_link_beneath(const std::filesystem::path& root,
                                              const std::vector<std::string>& names) {
    std::filesystem::path path = root;
    for (const auto& name : names) {
        if (!is_plain_name(name)) return std::nullopt;
        path /= name;
        struct stat info {};
        // lstat() reports on the link itself; stat() would follow it and the test below would
        // never be true.
        if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
        if (S_ISLNK(info.st_mode)) return LinkBeneath{path, link_target(path)};
    }
    return std::nullopt;
}

std::string link_target(const std::filesystem::path& path) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return {};
    // readlink() writes no terminator and returns the length, so the buffer is cut to that.
    target.resize(static_cast<std::size_t>(length));
    return target;
}

}  // namespace vantrel::platform

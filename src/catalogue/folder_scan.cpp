#include "catalogue/folder_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "platform/open_beneath.h"

namespace vantrel::catalogue {

namespace fs = std::filesystem;

namespace {

enum class EntryType { regular, directory, link, other };

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The type of an entry itself, a link not followed. The listing's own type is
// used when it has one; entries of unknown type are looked up.
EntryType type_of(DIR* listing, const dirent& entry) {
    switch (entry.d_type) {
        case DT_REG: return EntryType::regular;
        case DT_DIR: return EntryType::directory;
        case DT_LNK: return EntryType::link;
        case DT_UNKNOWN: break;
        default: return EntryType::other;
    }
    struct stat info {};
    if (::fstatat(::dirfd(listing), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::other;
    if (S_ISREG(info.st_mode)) return EntryType::regular;
    if (S_ISLNK(info.st_mode)) return EntryType::link;
    return S_ISDIR(info.st_mode) ? EntryType::directory : EntryType::other;
}

// Calls `visit(name, type)` for each entry of the folder but "." and "..",
// and `on_link` for each link among them; a listing that cannot be started
// ends quietly, after `on_link` for a link on the way to the folder.
template <class Visit>
void for_each_entry(const fs::path& root, std::string_view subdir, const OnLink& on_link, Visit&& visit) {
    const auto names = platform::names_of_path(subdir);
    auto folder = platform::open_folder_beneath(root, names);
    if (!folder) {
        if (folder.error().code == ELOOP && on_link) {
            if (auto link = platform::first_link_beneath(root, names)) on_link(link->path);
        }
        return;
    }
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(folder->get()));
    if (!listing) return;
    (void)folder->release();  // the listing owns the descriptor now
    const fs::path dir = subdir.empty() ? root : root / subdir;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const EntryType type = type_of(listing.get(), *entry);
        if (type == EntryType::link) {
            if (on_link) on_link(dir / name);
            continue;
        }
        visit(name, type);
    }
}

}  // namespace

void for_each_regular_file(const fs::path& root, std::string_view subdir,
                           const std::function<void(std::string_view name)>& visit, const OnLink& on_link) {
    for_each_entry(root, subdir, on_link, [&](std::string_view name, EntryType type) {
        if (type == EntryType::regular) visit(name);
    });
}

void for_each_subdirectory(const fs::path& root, std::string_view subdir,
                           const std::function<void(std::string_view name)>& visit, const OnLink& on_link) {
    for_each_entry(root, subdir, on_link, [&](std::string_view name, EntryType type) {
        if (type == EntryType::directory) visit(name);
    });
}

}  // namespace vantrel::catalogue

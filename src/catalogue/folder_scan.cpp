#include "catalogue/folder_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>


namespace vantrel::catalogue {

namespace fs = std::filesystem;

namespace {

enum class EntryType { regular, directory, other };

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The type of an entry with links followed. The listing's own type is used
// when it has one; links and entries of unknown type are looked up.
EntryType type_of(DIR* listing, const dirent& entry) {
    switch (entry.d_type) {
        case DT_REG: return EntryType::regular;
        case DT_DIR: return EntryType::directory;
        case DT_LNK:
        case DT_UNKNOWN: break;
        default: return EntryType::other;
    }
    struct stat info {};
    if (::fstatat(::dirfd(listing), entry.d_name, &info, 0) != 0) return EntryType::other;
    if (S_ISREG(info.st_mode)) return EntryType::regular;
    return S_ISDIR(info.st_mode) ? EntryType::directory : EntryType::other;
}

// Calls `visit(name, type)` for each entry of `dir` but "." and ".."; a
// listing that cannot be started ends quietly.
template <class Visit>
void for_each_entry(const fs::path& dir, Visit&& visit) {
    std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        visit(name, [&] { return type_of(listing.get(), *entry); });
    }
}

}  // namespace

void for_each_regular_file(const fs::path& dir, const std::function<void(std::string_view name)>& visit) {
    for_each_entry(dir, [&](std::string_view name, auto type) {
        if (type() == EntryType::regular) visit(name);
    });
}

void for_each_subdirectory(const fs::path& dir, const std::function<void(std::string_view name)>& visit) {
    for_each_entry(dir, [&](std::string_view name, auto type) {
        if (type() == EntryType::directory) visit(name);
    });
}

}  // namespace vantrel::catalogue

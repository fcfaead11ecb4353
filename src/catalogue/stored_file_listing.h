// The names in the month folders of one kind directory ("origin" or
// "compressed"), listed once for the passes that read every stored file: the
// start-up checks and the rebuild. The listing is made on a thread of its own
// (StoredFileListings) while the catalogue is verified. It is a snapshot: a
// month folder whose identity or modification time has changed since it was
// listed, or was changed too shortly before to tell, is listed again when
// asked about, so `is_present` answers for the folder as it is then. A
// symbolic link, as a month folder or as a file in one, is never listed nor
// present: each is logged once per listing and counted (stored_links.h).
// Never fails: what cannot be listed counts as empty. One thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "catalogue/stored_links.h"

namespace vantrel::catalogue {

// Text kept in a few large blocks rather than one allocation per name: the
// views it hands out stay valid as long as the store.
class NameStore {
public:
    std::string_view add(std::string_view name);

private:
    static constexpr std::size_t block_size = 64 * 1024;
    std::deque<std::string> blocks_;  // a deque keeps its blocks in place as it grows
};

class StoredFileListing {
public:
    // Nothing listed yet: each month folder is listed when first asked about.
    explicit StoredFileListing(std::filesystem::path kind_dir);

    // Lists every month folder (every subdirectory; a link is none) now.
    void list();
    // Forgets what was listed, as if nothing had been.
    void forget() noexcept;

    const std::filesystem::path& kind_dir() const { return kind_dir_; }
    // Calls `visit(month, name)` for each regular file (a link is none)
    // directly inside a month folder, by its name as the folder holds it,
    // side files included: month folder by month folder in the order they
    // were listed, in no order within one. `month` is for month_name.
    template <class Visit>
    void for_each_file(Visit&& visit) const {
        for (std::uint32_t month = 0; month < months_.size(); ++month) {
            for (const auto name : months_[month].names) visit(month, name);
        }
    }
    const std::string& month_name(std::uint32_t month) const { return months_[month].name; }
    // The files that can be stored items' files: side files (is_skip_file) left out.
    std::uint64_t stored_file_count() const;

    // Whether `name` is a regular file in the month folder `month` now, no
    // link on the way; `month` empty: directly in the kind directory. A name
    // the listing does not show is looked up below the kind directory all
    // the same, because a case-insensitive or normalising file system may
    // still resolve it, and so is a name holding "/".
    bool is_present(std::string_view month, std::string_view name);
    // The symbolic links met so far, each counted once.
    std::size_t link_count() const { return links_.count(); }

private:
    // What tells whether a folder changed since it was listed.
    struct FolderStamp {
        dev_t device = 0;
        ino_t inode = 0;
        timespec modified{};
        bool operator==(const FolderStamp& other) const;
    };
    struct Month {
        std::string name;
        // Taken before the listing; absent when the folder was changed too
        // recently for a later change to show in its time.
        std::optional<FolderStamp> stamp;
        bool checked = false;  // compared with the folder as it is now
        boost::unordered_flat_set<std::string_view> names;  // of its regular files, as listed or listed again
    };

    // The folder's stamp; absent when it cannot be read or, when `settled`,
    // when its last change is too recent to rule out another one within the
    // same tick of its clock.
    static std::optional<FolderStamp> stamp_of(const std::filesystem::path& folder, bool settled);
    std::filesystem::path folder_of(const std::string& month) const;
    Month& month_named(std::string_view name);
    std::uint32_t add_month(std::string name);
    void list_month(std::uint32_t month);
    void list_names(Month& month);
    void bring_up_to_date(Month& month);

    std::filesystem::path kind_dir_;
    NameStore store_;
    std::vector<Month> months_;
    boost::unordered_flat_map<std::string, std::uint32_t> month_index_;
    std::size_t last_month_ = 0;  // the month asked about last, when below months_.size()
    LinkTally links_{logging::Target::server};
};

// Both kind directories of a backup folder listed on a thread of their own,
// begun when a folder's preparation begins, for the start-up checks to
// share: "origin" first, then "compressed". One thread, not one per tree, so
// that the catalogue's integrity check keeps a core of its own meanwhile. A
// listing the thread could not finish (out of memory) is forgotten, and each
// month folder is then listed when asked about.
class StoredFileListings {
public:
    explicit StoredFileListings(const std::filesystem::path& folder);
    StoredFileListings(const StoredFileListings&) = delete;
    StoredFileListings& operator=(const StoredFileListings&) = delete;

    // Each waits for its listing.
    StoredFileListing& origin();
    StoredFileListing& compressed();

private:
    void list_both() noexcept;

    StoredFileListing origin_;
    StoredFileListing compressed_;
    std::latch origin_listed_{1};
    std::jthread lister_;  // last: started once the listings exist
};

}  // namespace vantrel::catalogue

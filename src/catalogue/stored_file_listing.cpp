#include "catalogue/stored_file_listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "catalogue/folder_scan.h"
#include "catalogue/layout.h"
#include "platform/open_beneath.h"

namespace vantrel::catalogue {

namespace fs = std::filesystem;

namespace {

// A folder changed less than this before it was listed may change again
// without its time showing it: file systems keep times as coarse as 2 s (FAT).
constexpr time_t settled_seconds = 5;

}  // namespace

std::string_view NameStore::add(std::string_view name) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < name.size()) {
        blocks_.emplace_back().reserve(std::max(block_size, name.size()));
    }
    auto& block = blocks_.back();
    const auto start = block.size();
    block.append(name);  // within the room reserved: the block never moves
    return {block.data() + start, name.size()};
}

bool StoredFileListing::FolderStamp::operator==(const FolderStamp& other) const {
    return device == other.device && inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
}

StoredFileListing::StoredFileListing(fs::path kind_dir) : kind_dir_(std::move(kind_dir)) {}

void StoredFileListing::list() {
    forget();
    for_each_subdirectory(
        kind_dir_, "", [&](std::string_view name) { list_month(add_month(std::string(name))); },
        [&](const fs::path& link) { links_.met(link); });
}

void StoredFileListing::forget() noexcept {
    months_.clear();
    month_index_.clear();
    last_month_ = 0;
}

std::uint64_t StoredFileListing::stored_file_count() const {
    std::uint64_t count = 0;
    for_each_file([&](std::uint32_t, std::string_view name) { count += is_skip_file(name) ? 0 : 1; });
    return count;
}

bool StoredFileListing::is_present(std::string_view month, std::string_view name) {
    // A path cannot hold a NUL byte: such a name names no file.
    if (name.find('\0') != std::string_view::npos || month.find('\0') != std::string_view::npos) return false;
    Month& folder = month_named(month);
    bring_up_to_date(folder);
    if (name.find('/') == std::string_view::npos && folder.names.contains(name)) return true;
    auto names = platform::names_of_path(month);
    for (auto& part : platform::names_of_path(name)) names.push_back(std::move(part));
    auto file = platform::open_file_beneath(kind_dir_, names);
    if (!file && file.error().code == ELOOP) links_.met_beneath(kind_dir_, names);
    return file.ok();
}

std::optional<StoredFileListing::FolderStamp> StoredFileListing::stamp_of(const fs::path& folder, bool settled) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return std::nullopt;
    if (settled) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (info.st_mtim.tv_sec > now.tv_sec - settled_seconds) return std::nullopt;
    }
    return FolderStamp{info.st_dev, info.st_ino, info.st_mtim};
}

fs::path StoredFileListing::folder_of(const std::string& month) const {
    return month.empty() ? kind_dir_ : kind_dir_ / month;
}

StoredFileListing::Month& StoredFileListing::month_named(std::string_view name) {
    // Records come month by month more often than not.
    if (last_month_ < months_.size() && months_[last_month_].name == name) return months_[last_month_];
    const auto found = month_index_.find(std::string(name));
    last_month_ = found != month_index_.end() ? found->second : add_month(std::string(name));
    return months_[last_month_];
}

std::uint32_t StoredFileListing::add_month(std::string name) {
    const auto index = static_cast<std::uint32_t>(months_.size());
    month_index_.emplace(name, index);
    auto& month = months_.emplace_back();
    month.name = std::move(name);
    return index;
}

void StoredFileListing::list_month(std::uint32_t index) {
    Month& month = months_[index];
    const auto folder = folder_of(month.name);
    month.stamp = stamp_of(folder, true);  // before the listing: a change during it shows
    // Put in the month's set here, on the listing's own thread, rather than
    // when the consistency check first asks.
    list_names(month);
}

void StoredFileListing::list_names(Month& month) {
    for_each_regular_file(
        kind_dir_, month.name, [&](std::string_view name) { month.names.insert(store_.add(name)); },
        [&](const fs::path& link) { links_.met(link); });
}

void StoredFileListing::bring_up_to_date(Month& month) {
    if (month.checked) return;
    month.checked = true;
    const auto folder = folder_of(month.name);
    if (month.stamp && month.stamp == stamp_of(folder, false)) return;
    // Changed since, or never listed: listed again.
    month.names.clear();
    list_names(month);
}

StoredFileListings::StoredFileListings(const fs::path& folder)
    : origin_(origin_dir(folder)),
      compressed_(compressed_dir(folder)),
      lister_([this] { list_both(); }) {}

void StoredFileListings::list_both() noexcept {
    try {
        origin_.list();
    } catch (...) {
        origin_.forget();  // out of memory: each month folder is listed when asked about
    }
    origin_listed_.count_down();
    try {
        compressed_.list();
    } catch (...) {
        compressed_.forget();
    }
}

StoredFileListing& StoredFileListings::origin() {
    origin_listed_.wait();
    return origin_;
}

StoredFileListing& StoredFileListings::compressed() {
    if (lister_.joinable()) lister_.join();
    return compressed_;
}

}  // namespace vantrel::catalogue

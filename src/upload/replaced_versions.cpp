/*
 * Keeps the old content of a stored file when another takes its place, and later deletes the
 * versions whose time is over. keep_replaced_file() moves away a file that was already replaced,
 * while copy_before_replacing() copies one still in its place; both compare the contents first and
 * get a name from free_version_path(). That name carries the time of replacement:
 * replaced_version_name() writes it, and expiry and counting read it back through
 * replaced_at_of(). An empty optional in a result means that there was nothing to keep, which is
 * no failure.
 */
#include "upload/replaced_versions.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <vector>

#include "catalogue/layout.h"
#include "catalogue/stored_links.h"
#include "common/utc_time.h"
#include "logging/log.h"
#include "platform/backup_folder_handle.h"
#include "platform/directories.h"

namespace vantrel::upload {

namespace {

namespace fs = std::filesystem;
using logging::Target;

// Written and searched for with the same constant: with another marker, versions already on the
// disk would no longer be recognised, and so neither expire nor be counted.
constexpr std::string_view version_marker = ".replaced-";
// Must match the strftime format in replaced_version_name(): 8 digits, "T", 6 digits and "Z" make
// 16.
constexpr std::size_t time_text_length = 16;  // 20261215T130501Z
constexpr int max_name_attempts = 1000;

// True when the two regular files hold the same bytes.
Result<bool> same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const auto size_a = fs::file_size(a, ec);
    if (ec) return Error{"cannot read the size of " + a.string() + ": " + ec.message(), ec.value()};
    const auto size_b = fs::file_size(b, ec);
    if (ec) return Error{"cannot read the size of " + b.string() + ": " + ec.message(), ec.value()};
    if (size_a != size_b) return false;
    std::ifstream in_a(a, std::ios::binary);
    std::ifstream in_b(b, std::ios::binary);
    if (!in_a || !in_b) return Error{"cannot open " + (in_a ? b : a).string() + " to compare it"};
    std::array<char, 64 * 1024> piece_a{};
    std::array<char, 64 * 1024> piece_b{};
    // Reads exactly the size found above: 150000 bytes go as 65536, 65536 and 18928. A file that
    // shrinks meanwhile makes a read fail, which is an error and not "different".
    for (std::uintmax_t left = size_a; left > 0;) {
        const auto count = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, piece_a.size()));
        if (!in_a.read(piece_a.data(), count) || !in_b.read(piece_b.data(), count)) {
            return Error{"cannot read " + a.string() + " or " + b.string() + " to compare them"};
        }
        if (!std::equal(piece_a.begin(), piece_a.begin() + count, piece_b.begin())) return false;
        left -= static_cast<std::uintmax_t>(count);
    }
    return true;
}

// Does not follow links, so a dangling link also occupies its name. A status that cannot be read
// counts as occupied too, which keeps a doubtful name from being used.
bool something_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A free name in the versions area for the file at `stored`, its folders made
// and, when new, made durable.
Result<fs::path> free_version_path(const FileOps& ops, const fs::path& folder, const fs::path& stored,
                                   std::int64_t now_seconds) {
    // The path below the backup folder is repeated in the versions area, so equal file names from
    // different folders stay apart. A first component ".." means that `stored` lies outside.
    const fs::path relative = stored.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") {
        return Error{stored.string() + " does not lie in the backup folder"};
    }
    const fs::path parent = replaced_dir(folder) / relative.parent_path();
    auto made = make_folders_beneath(ops, folder, parent.lexically_relative(folder));
    if (!made) return made.error().with_context("cannot make the folder " + parent.string());
    if (*made) {
        // A new folder is an entry in its parent, so each parent up to the backup folder is
        // synced. This is best effort; `parent` itself is synced by the callers once the version
        // is in it.
        for (fs::path dir = parent; dir != folder && dir.has_parent_path(); dir = dir.parent_path()) {
            (void)ops.sync_directory(dir.parent_path());
        }
    }
    const std::string name = relative.filename().string();
    // The first try has no number; later ones, for versions of one name within the same second,
    // get -1 to -999.
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        fs::path candidate = parent / replaced_version_name(name, now_seconds, attempt);
        if (!something_at(candidate)) return candidate;
    }
    return Error{"no free name for a version of " + stored.string()};
}

}  // namespace

fs::path replaced_dir(const fs::path& folder) { return folder / std::string(catalogue::replaced_dir_name); }

// The stamp goes before the last extension, so the version keeps its file type: a.jpg becomes
// a.replaced-20261215T130501Z.jpg, and attempt 2 gives a.replaced-20261215T130501Z-2.jpg. A name
// without a dot, or with only a leading one, gets the stamp at its end.
std::string replaced_version_name(std::string_view name, std::int64_t replaced_at, int attempt) {
    const std::time_t time = static_cast<std::time_t>(replaced_at);
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string tail(version_marker);
    tail += stamp;
    if (attempt > 0) tail += "-" + std::to_string(attempt);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name) + tail;
    return std::string(name.substr(0, dot)) + tail + std::string(name.substr(dot));
}

// The last marker counts: in a.replaced-S1.replaced-S2.jpg the time is S2. Only 16 characters are
// read after it, so an attempt number and the extension do not matter.
std::optional<std::int64_t> replaced_at_of(std::string_view name) {
    const std::size_t marker = name.rfind(version_marker);
    if (marker == std::string_view::npos) return std::nullopt;
    const std::string_view stamp = name.substr(marker + version_marker.size(), time_text_length);
    if (stamp.size() != time_text_length) return std::nullopt;
    return parse_utc_time(stamp, "%Y%m%dT%H%M%SZ");
}

// `stored` already holds the new content and `earlier` the old. `earlier` is removed only when it
// is a link or equal to the new file; if the comparison fails, it stays where it is.
Result<std::optional<fs::path>> keep_replaced_file(const FileOps& ops, const fs::path& folder, const fs::path& stored,
                                                   const fs::path& earlier, std::int64_t now_seconds) {
    // A link that stood where the item's file was is no stored file: nothing
    // is read through it or kept of it, and what it points at stays alone.
    if (fs::is_symlink(earlier)) {
        catalogue::warn_stored_link(Target::server, earlier);
        if (auto removed = ops.remove(earlier); !removed) return removed.error();
        return std::optional<fs::path>();
    }
    auto same = same_bytes(earlier, stored);
    if (!same) return same.error();
    if (*same) {
        logging::debug(Target::server, "替换前后内容相同，不保留旧版本: {}", platform::shown_path(stored).string());
        if (auto removed = ops.remove(earlier); !removed) return removed.error();
        return std::optional<fs::path>();
    }
    auto target = free_version_path(ops, folder, stored, now_seconds);
    if (!target) return target.error();
    if (auto moved = ops.rename(earlier, *target); !moved) return moved.error();
    // An error here comes after the move, so the old file is then already under its new name.
    if (auto synced = ops.sync_directory(target->parent_path()); !synced) return synced.error();
    logging::info(Target::server, "已保留被替换的原件: {} -> {}", platform::shown_path(stored).string(),
                  platform::shown_path(*target).string());
    return std::optional<fs::path>(*target);
}

// The old file is still at `stored` and must stay there until the replacement, hence a copy and
// not a rename. A link is left in place here, unlike in keep_replaced_file().
Result<std::optional<fs::path>> copy_before_replacing(const FileOps& ops, const fs::path& folder,
                                                      const fs::path& stored, const fs::path& incoming,
                                                      std::int64_t now_seconds) {
    if (fs::is_symlink(stored)) return std::optional<fs::path>();  // no stored file: nothing to keep
    auto same = same_bytes(stored, incoming);
    if (!same) return same.error();
    if (*same) return std::optional<fs::path>();
    auto target = free_version_path(ops, folder, stored, now_seconds);
    if (!target) return target.error();
    if (auto copied = platform::copy_file(stored, *target); !copied) return copied.error();
    // The content is synced before the folder entry, so that a name that survives a power cut has
    // its bytes behind it.
    if (auto synced = ops.sync_file(*target); !synced) return synced.error();
    if (auto synced = ops.sync_directory(target->parent_path()); !synced) return synced.error();
    logging::info(Target::server, "已保留被替换的原件: {} -> {}", platform::shown_path(stored).string(),
                  platform::shown_path(*target).string());
    return std::optional<fs::path>(*target);
}

// A missing versions folder sets `ec` and gives 0. An error during the walk ends it early; the
// remaining versions wait for a later call.
std::size_t expire_replaced_versions(const fs::path& folder, std::int64_t now_seconds) {
    const fs::path area = replaced_dir(folder);
    std::size_t removed = 0;
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(area, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        // Folders are only noted during the walk and removed after it. A link to a folder is not
        // one of them: it is judged by its name like a file, and removing it leaves its target
        // alone.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            folders.push_back(it->path());
            continue;
        }
        const auto replaced_at = replaced_at_of(it->path().filename().string());
        // Names without a readable stamp are left alone. A version exactly as old as the keep time
        // stays, as does one stamped in the future, whose age is negative.
        if (!replaced_at || now_seconds - *replaced_at <= replaced_keep_time.count()) continue;
        if (fs::remove(it->path(), ignored)) {
            ++removed;
            logging::info(Target::server, "已删除保留期满的旧版本: {}", platform::shown_path(it->path()).string());
        }
    }
    // Deepest first, so that a month folder goes before its kind folder.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
    // A folder's path is longer than that of any folder above it, so a parent emptied by this loop
    // is seen after its children. The versions folder itself is not in the list and stays.
    for (const auto& dir : folders) {
        std::error_code ignored;
        if (fs::is_empty(dir, ignored) && !ignored) fs::remove(dir, ignored);
    }
    return removed;
}

// Counts by the same name test as the expiry, so files without a readable stamp are left out. A
// missing folder gives 0.
std::size_t count_replaced_versions(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(replaced_dir(folder), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && replaced_at_of(it->path().filename().string())) ++count;
    }
    return count;
}

}  // namespace vantrel::upload

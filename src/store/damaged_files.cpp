/*
 * Sets aside copies of damaged files and, once a resend is chosen, takes the whole item out of the
 * store so that it can arrive again. keep_damaged_copy writes under a prefixed name and renames
 * when the bytes are synced; clear_unfinished_copies deletes the prefixed names an interruption
 * left, so it must not run while a copy is being made. resend_damaged_item builds on the finished
 * copies: it goes ahead only if each damage record of the item names a copy that is present. It
 * deals with the files first and then drops the item's row and moves the hash rows in one
 * transaction.
 */
#include "store/damaged_files.h"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "catalogue/damage_records.h"
#include "catalogue/file_hashes.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "common/errno_error.h"
#include "logging/log.h"
#include "platform/backup_folder_handle.h"
#include "platform/open_beneath.h"
#include "store/commit_steps.h"
#include "store/replaced_versions.h"

namespace vantrel::store {

namespace {

using logging::Target;
namespace fs = std::filesystem;

// One mebibyte per read, so the memory used does not grow with the file.
constexpr std::size_t copy_chunk = std::size_t{1} << 20;

// The damaged area's folder names for the file at `place`: a kept version's
// copy goes beside the others of its kind and month.
std::vector<std::string> damaged_names_of(std::vector<std::string> names) {
    // A file in origin/m/a.jpg and a kept version of it under the versions area's origin/m/a.jpg
    // both map to origin/m/a.jpg in the damaged area. Two copies can therefore want one name,
    // which free_name settles.
    if (!names.empty() && names.front() == catalogue::replaced_dir_name) names.erase(names.begin());
    names.insert(names.begin(), std::string(catalogue::damaged_dir_name));
    return names;
}

// Joins the first count names, and count must not exceed their number: size() - 1 gives a file's
// folder, size() the file itself.
fs::path joined(const std::vector<std::string>& names, std::size_t count) {
    fs::path path;
    for (std::size_t i = 0; i < count; ++i) path /= names[i];
    return path;
}

// "name", then "stem-2.ext", "stem-3.ext"...: the first that nothing holds.
std::string free_name(const fs::path& dir, const std::string& name) {
    // The last dot splits the name: "a.b.jpg" is followed by "a.b-2.jpg". Without a dot, or with
    // only a leading one, the name stays whole, so ".x" is followed by ".x-2".
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    std::string candidate = name;
    // The name is found, not reserved, so nothing else may create files in dir until the caller
    // has used it.
    for (int n = 2; something_at(dir / candidate); ++n) candidate = stem + "-" + std::to_string(n) + extension;
    return candidate;
}

// Copies from the current position of one descriptor to that of the other and syncs nothing; that
// is left to the caller.
Status copy_bytes(const FileOps& ops, int from, int to) {
    std::string buffer(copy_chunk, '\0');
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            // A signal came before any byte was read, so the read is simply repeated.
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        // Zero bytes mean the end of the file, so an empty file is copied successfully. A short
        // read is no end: just the bytes received are written and the loop reads on.
        if (got == 0) return {};
        if (auto written = ops.write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            !written) {
            return written;
        }
    }
}

// Each folder from the copy's own up to the backup folder: a folder made for
// it is durable only once its parent is synced.
Status sync_folders_up(const FileOps& ops, const fs::path& folder, const std::vector<std::string>& names) {
    std::vector<fs::path> folders{folder};
    // Stops before the last name, which is the file. For damaged/origin/m/a.jpg the list is the
    // backup folder, damaged, damaged/origin and damaged/origin/m.
    for (std::size_t depth = 1; depth < names.size(); ++depth) folders.push_back(folder / joined(names, depth));
    std::vector<std::function<Status()>> syncs;
    for (const auto& each : folders) syncs.emplace_back([&ops, &each] { return ops.sync_directory(each); });
    return sync_together(syncs);
}

}  // namespace

Result<std::string> keep_damaged_copy(const FileOps& ops, const fs::path& folder, std::string_view place) {
    const auto names = platform::names_of_path(place);
    // A stored file has at least one folder above it, so a bare name is turned down before
    // anything is opened or made.
    if (names.size() < 2) return Error{"not the place of a stored file: " + std::string(place)};
    auto source = platform::open_file_beneath(folder, names);
    if (!source) return source.error().with_context(std::string(place));
    auto target = damaged_names_of(names);
    const fs::path relative_dir = joined(target, target.size() - 1);
    if (auto made = make_folders_beneath(ops, folder, relative_dir); !made) return made.error();
    const fs::path dir = folder / relative_dir;
    // Made in the folder it will stay in, so that the rename crosses no file system.
    // clear_unfinished_copies knows a leftover by this prefix.
    const fs::path unfinished = dir / (std::string(unfinished_copy_prefix) + target.back());
    auto copy = ops.create(unfinished);
    if (!copy) return copy.error().with_context(platform::shown_path(unfinished).string());
    Status copied = copy_bytes(ops, source->get(), copy->get());
    // Synced before the rename, so that the final name does not come to stand for bytes a power
    // cut could still lose. The result of close counts too, as a write error can first show there.
    if (copied) copied = ops.sync_whole(copy->get());
    if (copied) copied = copy->close();
    if (!copied) {
        (void)ops.remove(unfinished);
        return copied.error().with_context("cannot copy " + std::string(place));
    }
    // Written back into target so that the returned place names the file really made, for example
    // "a-2.jpg" when "a.jpg" was taken.
    target.back() = free_name(dir, target.back());
    if (auto renamed = ops.rename(unfinished, dir / target.back()); !renamed) {
        (void)ops.remove(unfinished);
        return renamed.error();
    }
    if (auto synced = sync_folders_up(ops, folder, target); !synced) return synced.error();
    const std::string kept = joined(target, target.size()).generic_string();
    logging::warn(Target::server, "已保留损坏文件的副本: {} -> {}", std::string(place), kept);
    return kept;
}

std::size_t clear_unfinished_copies(const fs::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    const fs::path area = folder / std::string(catalogue::damaged_dir_name);
    // A damaged area that does not exist sets ec at once and the result is 0. An error during the
    // walk ends it with the count so far.
    for (fs::recursive_directory_iterator it(area, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        // Kept apart from ec, so that trouble with one entry does not end the walk.
        std::error_code ignored;
        // is_regular_file follows links, so symlinks have to be ruled out first.
        if (it->is_symlink(ignored) || !it->is_regular_file(ignored)) continue;
        if (it->path().filename().string().starts_with(unfinished_copy_prefix) && fs::remove(it->path(), ignored)) {
            ++removed;
        }
    }
    return removed;
}

namespace {

// place is the text by which damage and hash rows know the file, relative to the backup folder;
// path is where it lies on disk.
struct ItemFile {
    std::string place;
    fs::path path;
};

std::vector<ItemFile> files_of(const fs::path& folder, const catalogue::StoredNames& row) {
    std::vector<ItemFile> files;
    const std::string subdir = row.subdir.value_or("");
    const std::pair<std::string_view, const catalogue::TextOrNull*> named[] = {
        {catalogue::origin_dir_name, &row.image_path},
        {catalogue::origin_dir_name, &row.video_path},
        {catalogue::compressed_dir_name, &row.compressed}};
    for (const auto& [kind, name] : named) {
        // A null name and an empty one both mean that the item has no such part. Without this
        // check an empty name would yield the place of a folder.
        if (!*name || (*name)->empty()) continue;
        std::string place = catalogue::place_of(kind, subdir, **name);
        files.push_back({place, folder / place});
    }
    return files;
}

}  // namespace

Status resend_damaged_item(const FileOps& ops, const fs::path& folder, catalogue::Connection& connection,
                           std::string_view id, std::int64_t now_seconds) {
    auto stored = catalogue::read_stored_names(connection, id);
    if (!stored) return stored.error();
    if (!*stored) return Error{"no such item: " + std::string(id)};
    auto records = catalogue::list_damage(connection);
    if (!records) return records.error();
    std::vector<std::string> damaged;
    for (const auto& record : *records) {
        if (record.item_id != id) continue;
        // Checked for every damaged file before anything is changed, so one missing copy refuses
        // the resend with all files still in place.
        if (!record.copy || !something_at(folder / *record.copy)) {
            return Error{"the damaged file has no kept copy: " + record.place};
        }
        damaged.push_back(record.place);
    }
    // Without this an item with no damage on record would be taken out of the catalogue too.
    if (damaged.empty()) return Error{"the item has no damaged file: " + std::string(id)};
    // Chosen first: should a crash come in the middle, the start's check
    // drops the row that names a file gone, and the choice is on record.
    if (auto marked = catalogue::mark_resend_chosen(connection, id, now_seconds); !marked) return marked;
    std::vector<HashFollow> follows;
    for (const auto& file : files_of(folder, **stored)) {
        // Compared as text, so a damage record must spell its place exactly as catalogue::place_of
        // does; a file that does not match is treated as intact.
        const bool is_damaged = std::find(damaged.begin(), damaged.end(), file.place) != damaged.end();
        if (is_damaged) {
            // A file already gone counts as removed, so a call repeated after an interruption gets
            // past it.
            if (auto removed = ops.remove(file.path); !removed && removed.error().code != ENOENT) return removed;
            follows.push_back({file.place, ""});
            continue;
        }
        // An intact file of the item is not deleted but goes to the versions area, since the row
        // that names it is about to go.
        auto kept = keep_superseded_file(ops, folder, file.path, now_seconds);
        if (!kept) return kept.error();
        if (kept->has_value()) follows.push_back({file.place, place_below(folder, **kept)});
    }
    // Begun only when the file work is over. The item's removal and the hash rows' moves share one
    // commit, so the catalogue does not show one without the other.
    auto transaction = catalogue::Transaction::begin(connection);
    if (!transaction) return transaction.error();
    auto removal = catalogue::RecordWriter::for_removal(connection);
    if (!removal) return removal.error();
    // Only the id is filled in; the writer made for removals needs no other value from here.
    catalogue::FileRecord row;
    row.id = std::string(id);
    if (auto removed = removal->write(row); !removed) return removed;
    if (auto followed = apply_hash_follows(connection, follows); !followed) return followed;
    if (auto committed = transaction->commit(); !committed) return committed;
    logging::warn(Target::server, "已按用户选择移除损坏的项目，等待手机重新发送: id={}", std::string(id));
    return {};
}

}  // namespace vantrel::store

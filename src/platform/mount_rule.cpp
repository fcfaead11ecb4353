/*
 * Answers two questions about a folder from the mount table: which expected mount point at or
 * above it has nothing mounted, and which path is the source of the mount that holds it. Both read
 * the table afresh, so calls share no state, and both first make the folder absolute with its
 * links resolved, because table entries are matched by path. An unreadable mount table is an
 * error, while an unreadable fstab just lists nothing.
 */
#include "platform/mount_rule.h"

#include <libmount/libmount.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/errno_error.h"

namespace vantrel::platform {

namespace fs = std::filesystem;

namespace {

struct TableDeleter {
    void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
using Table = std::unique_ptr<libmnt_table, TableDeleter>;

Result<Table> read_mountinfo(const fs::path& path) {
    Table table(mnt_new_table());
    if (!table) return errno_error(ENOMEM);
    if (const int failed = mnt_table_parse_file(table.get(), path.c_str()); failed != 0) {
        return errno_error(failed < 0 ? -failed : EINVAL).with_context("mount table " + path.string());
    }
    return table;
}

// A machine without an fstab configures no mount point.
Table read_fstab(const fs::path& path) {
    Table table(mnt_new_table());
    if (table) (void)mnt_table_parse_fstab(table.get(), path.empty() ? nullptr : path.c_str());
    return table;
}

bool lists_target(libmnt_table* table, const fs::path& target) {
    // A null table, which read_fstab returns when allocation fails, lists nothing.
    return table && mnt_table_find_target(table, target.c_str(), MNT_ITER_BACKWARD) != nullptr;
}

// /media/USER/LABEL or /run/media/USER/LABEL: where the desktop mounts a
// removable disk by its label.
bool is_removable_disk_place(const fs::path& path) {
    // For /media/USER/LABEL this is /media, a match; for /media/USER it is "/", so the user's own
    // folder does not count as a disk.
    const fs::path users = path.parent_path().parent_path();
    return path.parent_path() != users && (users == "/media" || users == "/run/media");
}

fs::path canonical_place(const fs::path& folder) {
    std::error_code ec;
    // The folder need not exist yet: links are resolved in the part that does, and the rest is
    // appended and normalised.
    fs::path place = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) place = fs::absolute(folder).lexically_normal();
    return place;
}

}  // namespace

Result<std::optional<fs::path>> find_unmounted_mount_point(const fs::path& folder, const MountTables& tables) {
    auto mounted = read_mountinfo(tables.mountinfo);
    if (!mounted) return mounted.error();
    const Table fstab = read_fstab(tables.fstab);

    fs::path place = canonical_place(folder);
    // From the folder up: the nearest mount point decides.
    for (; place.has_relative_path(); place = place.parent_path()) {
        // Must come before the fstab test, since a mounted disk is usually in both tables. With
        // /mnt/backup in fstab but not mounted, /mnt/backup/photos matches nothing on the first
        // pass and yields /mnt/backup on the second. The loop ends before "/", which is never
        // looked up.
        if (lists_target(mounted->get(), place)) return std::optional<fs::path>();
        if (lists_target(fstab.get(), place) || is_removable_disk_place(place)) return std::optional<fs::path>(place);
    }
    return std::optional<fs::path>();
}

Result<std::optional<fs::path>> mount_source_of(const fs::path& folder, const MountTables& tables) {
    auto mounted = read_mountinfo(tables.mountinfo);
    if (!mounted) return mounted.error();
    const fs::path place = canonical_place(folder);
    libmnt_fs* mount = mnt_table_find_mountpoint(mounted->get(), place.c_str(), MNT_ITER_BACKWARD);
    if (!mount) return std::optional<fs::path>();
    const char* source = mnt_fs_get_srcpath(mount);
    if (!source || source[0] != '/') return std::optional<fs::path>();
    return std::optional<fs::path>(source);
}

}  // namespace vantrel::platform

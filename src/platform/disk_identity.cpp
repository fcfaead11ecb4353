/*
 * Keeps a folder's id in a small file and, apart from that, looks up the UUID of the volume
 * beneath it. Reading accepts nothing but a well-formed id, and the functions that write all end
 * in create_in, which refuses to overwrite. Replacing a file is therefore always an explicit
 * removal followed by a creation. The volume lookup writes nothing.
 */
#include "platform/disk_identity.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "common/errno_error.h"
#include "common/file_io.h"
#include "common/hex.h"
#include "common/unique_fd.h"
#include "platform/open_beneath.h"

namespace vantrel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t id_bytes = 16;
const std::string file_name(identity_file_name);

// Upper-case digits are refused, so an id has a single spelling and can be compared as plain text.
bool is_id(std::string_view text) {
    if (text.size() != id_bytes * 2) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Result<std::string> new_id() {
    std::array<char, id_bytes> bytes{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked: after 10 of 16, the next call asks for 6 at
    // offset 10.
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    return hex_encode(std::string_view(bytes.data(), bytes.size()));
}

// Callers remove, create and sync relative to this descriptor, so all steps hit the same folder
// even if another disk is mounted over the path meanwhile.
Result<UniqueFd> open_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno_error(errno);
    return fd;
}

// Removes what stands at the identity file's place; a directory there stays
// (and the creation after it fails with EEXIST).
Status remove_identity_file(int folder) {
    if (::unlinkat(folder, file_name.c_str(), 0) != 0 && errno != ENOENT) return errno_error(errno);
    return {};
}

// The order matters: the content is synced before the folder's entry, and the id is returned only
// once both are durable. O_EXCL lets one of two concurrent creators win; the other gets EEXIST. A
// failure after the open leaves the file in place, perhaps empty.
Result<std::string> create_in(int folder) {
    auto id = new_id();
    if (!id) return id.error();
    UniqueFd file(::openat(folder, file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) return errno_error(errno);
    if (auto written = write_all(file.get(), *id + "\n"); !written) return written.error();
    if (::fsync(file.get()) != 0) return errno_error(errno);
    if (auto closed = file.close(); !closed) return closed.error();
    // The file's entry in the folder, so that a crash leaves it or nothing.
    if (::fsync(folder) != 0) return errno_error(errno);
    return std::move(*id);
}

// Whether the identity file is an empty regular file: a creation cut short.
bool is_empty_file(int folder) {
    // The link itself is examined, not its target, so a link to an empty file does not count.
    struct stat info {};
    return ::fstatat(folder, file_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
           info.st_size == 0;
}

struct ProbeDeleter {
    void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};

}  // namespace

Result<std::optional<std::string>> read_identity_file(const fs::path& folder) {
    auto file = open_file_beneath(folder, {file_name});
    if (!file) {
        if (file.error().code == ENOENT) return std::optional<std::string>();
        return file.error();
    }
    // Room for the id and its newline, and a little more to tell a longer file.
    auto text = read_all(file->get(), 64);
    if (!text) return text.error();
    std::string_view id = *text;
    // One newline at most is dropped: 32 digits with or without it pass, while a second newline
    // leaves 33 characters and fails. An empty file also ends in EINVAL, which
    // ensure_identity_file relies on.
    if (id.ends_with('\n')) id.remove_suffix(1);
    if (!is_id(id)) return errno_error(EINVAL);
    return std::optional<std::string>(std::string(id));
}

Result<std::string> create_identity_file(const fs::path& folder) {
    auto opened = open_folder(folder);
    if (!opened) return opened.error();
    return create_in(opened->get());
}

Result<std::string> ensure_identity_file(const fs::path& folder) {
    auto present = read_identity_file(folder);
    // `present` has three outcomes: an id, which is returned without opening the folder; no file,
    // which goes straight to the creation; or an error.
    if (present && *present) return std::move(**present);
    auto opened = open_folder(folder);
    if (!opened) return opened.error();
    if (!present) {
        // EINVAL alone is not enough to replace the file, as it also covers foreign content: a
        // file with 10 digits stays untouched and its error is returned.
        if (present.error().code != EINVAL || !is_empty_file(opened->get())) return present.error();
        if (auto removed = remove_identity_file(opened->get()); !removed) return removed.error();
    }
    return create_in(opened->get());
}

Result<std::string> renew_identity_file(const fs::path& folder) {
    auto opened = open_folder(folder);
    if (!opened) return opened.error();
    // If the creation after this fails, the folder is left without its old id.
    if (auto removed = remove_identity_file(opened->get()); !removed) return removed.error();
    return create_in(opened->get());
}

Result<std::optional<std::string>> volume_uuid(const fs::path& folder, const MountTables& tables) {
    auto source = mount_source_of(folder, tables);
    if (!source) return source.error();
    if (!*source) return std::optional<std::string>();
    std::unique_ptr<blkid_struct_probe, ProbeDeleter> probe(blkid_new_probe_from_filename((*source)->c_str()));
    // libblkid may fail without setting errno; EIO then keeps the error from carrying code 0.
    if (!probe) return errno_error(errno != 0 ? errno : EIO).with_context((*source)->string());
    blkid_probe_enable_superblocks(probe.get(), 1);
    // Asks the superblock probe for the UUID, which the lookup below needs.
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID);
    // 1: nothing found; -2: more than one file system claims the device.
    if (blkid_do_safeprobe(probe.get()) != 0) return std::optional<std::string>();
    const char* uuid = nullptr;
    std::size_t length = 0;
    if (blkid_probe_lookup_value(probe.get(), "UUID", &uuid, &length) != 0 || !uuid) {
        return std::optional<std::string>();
    }
    // The text belongs to the probe, so it is copied before the probe is freed on return.
    return std::optional<std::string>(std::string(uuid));
}

}  // namespace vantrel::platform

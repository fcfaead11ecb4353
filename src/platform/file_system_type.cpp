/*
 * Names the file system under a path from the number statfs reports, and tells whether a name
 * belongs to the FAT family. FUSE has one number for all its drivers, so for it the name comes
 * from the mount table instead. Numbers not listed here become hex text.
 */
#include "platform/file_system_type.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/errno_error.h"
#include "common/unicode.h"

namespace vantrel::platform {

namespace {

constexpr long msdos_magic = 0x4d44;
constexpr long exfat_magic = 0x2011BAB0;
constexpr long fuse_magic = 0x65735546;

// The mount table's type of the mount whose device is `device`. Empty when
// it cannot be told.
std::string mount_table_type(dev_t device) {
    std::ifstream mountinfo("/proc/self/mountinfo");
    // The third field of a mountinfo line has this form, for example "8:17". Mounts that share a
    // device share its type, so the first match will do.
    const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev_numbers;
        fields >> id >> parent >> dev_numbers;
        if (dev_numbers != wanted) continue;
        // The fields after the " - " separator: type, source, options.
        const auto separator = line.find(" - ");
        // Searched for rather than counted, because the number of optional fields before it
        // varies.
        if (separator == std::string::npos) return {};
        // A FUSE mount shows its driver as a subtype: "fuse.exfat", "fuseblk.exfat".
        std::istringstream tail(line.substr(separator + 3));
        std::string type;
        tail >> type;
        return type;
    }
    // The caller passes this on as a successful but empty name, which is_fat_family_name answers
    // with false.
    return {};
}

class SystemProbe final : public FileSystemProbe {
public:
    Result<std::string> type_name(const std::filesystem::path& path) const override {
        struct statfs info {};
        if (::statfs(path.c_str(), &info) != 0) return errno_error(errno);
        switch (static_cast<long>(info.f_type)) {
            case msdos_magic: return std::string("msdos");
            case exfat_magic: return std::string("exfat");
            case fuse_magic: {
                struct stat file_info {};
                // The mount table is keyed by device number, which comes from stat, not statfs.
                if (::stat(path.c_str(), &file_info) != 0) return errno_error(errno);
                return mount_table_type(file_info.st_dev);
            }
            default: {
                std::ostringstream hex;
                // 61267 becomes "0xef53". Hex digits hold no "t" or "m", so such a name never
                // passes for FAT.
                hex << "0x" << std::hex << static_cast<unsigned long>(info.f_type);
                return hex.str();
            }
        }
    }
};

}  // namespace

const FileSystemProbe& system_file_system_probe() {
    // Built on first use, which C++ makes safe across threads; the probe holds no state, so
    // callers can share it.
    static const SystemProbe probe;
    return probe;
}

bool is_fat_family_name(std::string_view type_name) {
    // Matching a part of the name in lower case covers "vfat", "MSDOS" and FUSE subtypes such as
    // "fuseblk.exfat".
    const std::string lower = ascii_lowercase(type_name);
    return lower.find("exfat") != std::string::npos || lower.find("msdos") != std::string::npos ||
           lower.find("fat") != std::string::npos;
}

}  // namespace vantrel::platform

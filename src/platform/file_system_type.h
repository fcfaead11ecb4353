// Which kind of file system holds a folder. The catalogue picks its journal
// mode from this; tests inject the answer, since a FAT volume cannot be
// mounted on the build machines. Any thread.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace vantrel::platform {

class FileSystemProbe {
public:
    virtual ~FileSystemProbe() = default;
    // The type name of the file system holding `path` ("ext4", "msdos",
    // "exfat", "fuse.exfat", ...), or the error of the system query.
    virtual Result<std::string> type_name(const std::filesystem::path& path) const = 0;
};

// The probe of this machine: statfs's magic number, and for FUSE mounts the
// type name of the mount table.
const FileSystemProbe& system_file_system_probe();

// True when a type name names the FAT family (exFAT, FAT12/16/32).
bool is_fat_family_name(std::string_view type_name);

}  // namespace vantrel::platform

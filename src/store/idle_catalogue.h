// One idle connection to the catalogue that uploads are using, held for as
// long as the service runs. In WAL mode the last connection to close
// checkpoints and deletes the WAL; with this one open, an operation's own
// connection closes cheaply. It only reads the schema once and writes
// nothing, so no operation behaves differently. It opens the catalogue
// through a descriptor of its own on a folder that an operation confirmed to
// be the backup disk, held with the connection: SQLite makes its side files
// by name, and the name must lead to that folder for the connection's whole
// life, not to another folder mounted at the path meanwhile. Any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "catalogue/sqlite.h"
#include "platform/backup_folder_handle.h"

namespace vantrel::store {

class IdleCatalogue {
public:
    // Holds a connection to the catalogue of `folder`, the path() of an
    // operation's folder confirmed to be the backup disk, through a
    // descriptor of its own on that same folder; replaces one to another
    // folder's. Failing to open it only costs speed, so it is not reported.
    void hold(const std::filesystem::path& folder);
    // Closes the connection; the next hold() opens one again. Called before
    // a folder is prepared, so that a catalogue set aside and rebuilt there
    // is not shadowed by a connection to the old file, and when the disk goes.
    void release();
    // Whether a connection is held (tests).
    bool holding() const;

private:
    mutable std::mutex mutex_;  // guards the members below against concurrent uploads
    std::filesystem::path folder_;
    // Declared before the connection, so that it closes first.
    std::optional<platform::BackupFolderHandle> handle_;
    std::optional<catalogue::Connection> connection_;
};

}  // namespace vantrel::store

// One idle connection to the catalogue that uploads are using, held for as
// long as the service runs. In WAL mode the last connection to close
// checkpoints and deletes the WAL; with this one open, an operation's own
// connection closes cheaply. It only reads the schema once and writes
// nothing, so no operation behaves differently. Any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "catalogue/sqlite.h"

namespace vantrel::upload {

class IdleCatalogue {
public:
    // Holds a connection to `catalogue`, replacing one to another file.
    // Failing to open it only costs speed, so it is not reported.
    void hold(const std::filesystem::path& catalogue);
    // Closes the connection; the next hold() opens one again. Called before
    // a folder is prepared, so that a catalogue set aside and rebuilt there
    // is not shadowed by a connection to the old file.
    void release();

private:
    std::mutex mutex_;  // guards path_ and connection_ against concurrent uploads
    std::filesystem::path path_;
    std::optional<catalogue::Connection> connection_;
};

}  // namespace vantrel::upload

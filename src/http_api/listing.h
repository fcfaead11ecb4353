// GET /data: every record of the catalogue, newest first, in one JSON reply.
// Any failure becomes 200 {"code":1007,"error":"Failed to fetch data"} and an
// error log line, with nothing of the listing sent. The body is gzip-coded
// for a client that accepts it. Listings of one catalogue state in one coding
// share one encoded body while any reply still holds it, so readers that
// stall cost no memory each; the body lies in a mapped temporary file, so
// the process's memory does not grow with the catalogue. Blocks on the
// catalogue; call it off the network threads, from any number of threads.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "catalogue/sqlite.h"
#include "http_api/app_state.h"
#include "http_api/body_file.h"
#include "http_api/reply.h"

namespace vantrel::http_api {

class Listings {
public:
    // The reply to GET /data for the catalogue of `state`'s current folder,
    // its body in `coding`.
    FixedReply get(const AppState& state, ContentCoding coding = ContentCoding::identity);

private:
    // The file a held connection reads; a catalogue replaced under the same
    // name (a new folder, a rebuilt file) gets a new connection.
    struct FileIdentity {
        std::filesystem::path path;
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const FileIdentity&) const = default;
    };

    Result<std::shared_ptr<const SharedBody>> current_body(const std::filesystem::path& catalogue,
                                                           ContentCoding coding);

    // A body that some reply still holds, and the catalogue's
    // "PRAGMA data_version" on connection_ when it was encoded: it changes
    // whenever another connection commits a change.
    struct Cached {
        // Not owned: the body lives only as long as some reply holds it.
        std::weak_ptr<const SharedBody> body;
        std::int64_t data_version = 0;
    };

    // Held while a listing is looked up or encoded: one encoding at a time,
    // and readers arriving meanwhile wait for it and share it. Guards all
    // below. The connection is opened without SQLite's mutex and used only
    // under this lock, by whichever blocking thread holds it.
    std::mutex mutex_;
    std::optional<catalogue::Connection> connection_;
    FileIdentity identity_;
    // One per coding, indexed by ContentCoding.
    std::array<Cached, 2> cached_;
};

}  // namespace vantrel::http_api

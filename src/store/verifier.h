// Reads the stored files back from the disk and compares each with its
// SHA-256 in `file_hashes`: one pass over every stored file (the files the
// records of `files` name under "origin" and "compressed", and the kept
// versions under ".replaced"), in the order of their places, so that a pass
// cut short resumes after the last file it finished.
//
// Each file is read whole in large chunks after its pages were dropped from
// the page cache (POSIX_FADV_DONTNEED), so the bytes come from the disk, and
// hashed in the same pass. A file without a row gets one at this first read
// ('baseline': compared from then on, never counted as verified). A file
// that differs is damaged only when a second complete read gives the same
// other hash, the disk is the same one and writable before and after, and
// neither the file (inode, size, ctime, its name) nor its row changed
// meanwhile. Anything short of that (a read error, a short read, a vanished
// file, a replaced file, a disk that leaves) is no verdict: the pass pauses
// and reads that file again later; a file that pauses the pass three times
// in a row is counted unreadable and passed over. With more than 10 damaged
// files, or more than 1% of the files read, the pass brakes: its list is
// kept for the person to see, and nothing acts on it.
//
// States of a pass (kept in the catalogue, catalogue/verify_progress):
// none -> current (started, last place done advancing) -> paused (same row,
// waiting to go on) -> last (finished, braked or not). In read-only mode
// nothing is written anywhere: the pass starts afresh and lives in memory.
//
// Failures: the catalogue's errors come back as a Result; a file's trouble
// is an outcome, never an error. One thread per pass; it owns the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/sqlite.h"
#include "catalogue/verify_progress.h"
#include "common/result.h"

namespace vantrel::store {

using catalogue::DamagedFile;

// More damaged files than this in one pass brake it at once.
inline constexpr std::size_t brake_damaged_files = 10;
// A file that pauses the pass this many times in a row is passed over.
inline constexpr std::uint64_t pauses_before_unreadable = 3;
// Bytes read at a time.
inline constexpr std::size_t verify_chunk_size = std::size_t{4} << 20;

// True when `damaged` of `read` files is too many to be the disk's own
// damage: more than 10, or more than 1% of them (from two on: a single
// damaged file in a small library is not "many").
bool brake_applies(std::uint64_t damaged, std::uint64_t read);

// Why a file got no verdict.
enum class NoVerdict {
    none,
    stopped,         // the service stops
    read_error,      // the system's error while reading
    short_read,      // fewer bytes than the file's size
    vanished,        // no such file (any more)
    link,            // a symbolic link in the file's place: never read
    changed,         // replaced or changed during the reads, or its row rewritten
    unsteady,        // two reads gave two different hashes
    disk_away,       // the folder is gone, or another disk is in its place
    disk_read_only,  // the disk took no writes before or after the reads
};
// Chinese words for the log and the window.
std::string_view describe(NoVerdict reason);

// One stored file of a pass.
struct StoredFile {
    std::string place;  // below the backup folder, "/"-separated
    std::optional<std::string> item_id;
    bool operator==(const StoredFile&) const = default;
};

// Every stored file, by place: the names of the records (a name that is not
// one plain name is left out) and the regular files under
// ".replaced/<kind>/<month>/" (links and other entries left out).
Result<std::vector<StoredFile>> list_stored_files(const std::filesystem::path& folder,
                                                  catalogue::Connection& connection);

// A file read, as the pass's progress tells it.
enum class FileVerdict { verified, baseline, damaged, no_verdict };
struct FileDone {
    std::string_view place;
    FileVerdict verdict = FileVerdict::verified;
    NoVerdict reason = NoVerdict::none;
    std::uint64_t position = 0;  // files of the pass done, this one included
    std::uint64_t total = 0;
};

struct VerifyOptions {
    // Writes nothing: no baseline rows, no marks, no progress; the pass
    // starts afresh.
    bool read_only = false;
    // Goes past a file without verdict (noted in `skipped`) instead of
    // pausing; a disk that leaves still ends the pass.
    bool go_past_unread = false;
    // Checked between chunks; true ends the pass, paused with `stopped`.
    std::function<bool()> stop_requested;
    // Before each file and between chunks: the service waits there while
    // transfers run, so that a long video does not hold up an upload.
    std::function<void()> before_file;
    // After each file.
    std::function<void(const FileDone&)> on_file;
    // After each complete read of a file (1, then 2 for a second read); for
    // tests, which change the file or the disk there.
    std::function<void(std::string_view place, int read)> after_read;
    std::function<std::int64_t()> now;  // seconds since 1970; the system clock when empty
    std::size_t chunk_size = verify_chunk_size;
    // How often progress is written, at most (files); a pause, a stop and
    // damage write at once.
    std::uint64_t save_every_files = 200;
};

struct SkippedFile {
    std::string place;
    NoVerdict reason = NoVerdict::none;
    std::string detail;
};

struct PassOutcome {
    catalogue::VerifyPass pass;  // the whole pass so far, earlier runs included
    std::uint64_t total = 0;     // stored files listed for this run
    std::uint64_t position = 0;  // of those, how many are behind the pass
    bool finished = false;       // the pass reached its end (or braked)
    NoVerdict paused = NoVerdict::none;
    std::string pause_detail;           // the file and the error, for the log
    std::vector<SkippedFile> skipped;   // with go_past_unread
};

// Runs the pass in progress to its end or its next pause, or a new one when
// none is in progress (`fresh` starts a new one anyway).
Result<PassOutcome> run_verify_pass(const std::filesystem::path& folder, catalogue::Connection& connection,
                                    const VerifyOptions& options, bool fresh = false);

}  // namespace vantrel::store

// Staging and commit of items: a part waits in its item's staging folder until
// the item is complete, then the item is moved to its month folders and
// recorded in the catalogue. Failures are result values; any request thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "upload/file_ops.h"

namespace vantrel::upload {

enum class PartKind { Image, Video, Compressed };

// "img", "vid", "cmp"
std::string_view tag_of(PartKind kind);

// The tag, "_" and the clean name: the name of a waiting part.
std::string staged_name(PartKind kind, std::string_view clean_name);

// The folder inside the staging directory that holds the waiting parts of
// one item, named from its id so that no two items share it.
std::filesystem::path item_staging_dir(const std::filesystem::path& staging_dir, std::string_view id);

struct UploadContext;

// One arrived part. Its bytes are in `file`, an upload temporary file whose
// data is synced; staging moves it to item_staging_dir(...) / staged_name(...).
struct ArrivedPart {
    std::filesystem::path file;
    std::string id;
    PartKind kind = PartKind::Image;
    std::string origin_type;  // as received, or "-1"
    std::string clean_name;
    std::string video_time;  // as received, or "-1"
    std::optional<std::string> file_date;
};

enum class Staged {
    waiting,    // the part is recorded; its item waits for more parts
    committed,  // the part completed its item, which is committed and durable
};

// Parts waiting for commit_lock. The request that takes the lock stages and
// commits every part queued by then, so that items that finish together
// share their syncs; a request whose part was served meanwhile finds its
// outcome once it has the lock. One queue per commit_lock; any thread.
class CommitQueue {
public:
    struct Entry {
        const ArrivedPart* part = nullptr;
        std::optional<Result<Staged>> outcome;  // written under commit_lock
        bool name_durable = false;  // its staged name already synced; under commit_lock
    };
    // Before taking commit_lock.
    void add(Entry& entry);
    // With commit_lock held: every entry queued so far, `own` among them,
    // or none when `own` was served by an earlier holder of the lock.
    std::vector<Entry*> take(const Entry& own);
    // How many parts wait now (for tests).
    std::size_t size() const;

private:
    mutable std::mutex mutex_;  // guards waiting_
    std::vector<Entry*> waiting_;
};

// Stores the part in `folder`, the backup folder that its request took when
// it began: under context.commit_lock, moves its file into the item's
// staging folder (made, and synced into "staging", when new), records the
// part, and commits its item when complete. Success: `waiting` means the
// staged file, its name and its staging row are durable; `committed` means
// the item is committed and durable. An error means the part must be sent
// again: the backup disk takes no writes, the staging folder or the move
// failed (the file then stays where it was), the catalogue failed, or a
// complete item could not be committed (a part missing from staging, a
// month folder, a move, a sync or the catalogue write failed; what was moved
// is put back). Each failure is logged here. Any request thread.
Result<Staged> stage_and_maybe_commit(const UploadContext& context, const std::filesystem::path& folder,
                                      const ArrivedPart& part, const FileOps& ops = system_file_ops());

// Acts on the journals of commits that a crash interrupted: a commit whose
// parts all reached their final names gets its catalogue row, any other has
// its moves put back. Runs at each start, after the catalogue is ready and
// before tidy_staging; logs what it did and never fails.
void finish_interrupted_commits(const std::filesystem::path& folder, const FileOps& ops = system_file_ops());

// Readies the staging area at a start, before uploads are accepted. The
// parts of items that still wait for others stay: each was acknowledged, and
// the phone will not send it again. Everything else goes: upload temporary
// files, files and folders that no staging row names, and items that waited
// more than 30 days. Keeps every staged file when the staging table cannot
// be read. Never fails.
void tidy_staging(const std::filesystem::path& folder);

// The prefix of upload temporary files in the backup folder.
inline constexpr std::string_view upload_temp_prefix = ".upload_tmp_";

}  // namespace vantrel::upload

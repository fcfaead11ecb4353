// Staging and commit of items: a part waits in its item's staging folder until
// the item is complete, then the item is moved to its month folders and
// recorded in the catalogue. Failures are result values; any request thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/library_figures.h"
#include "platform/storage_guard.h"
#include "common/result.h"
#include "upload/file_ops.h"
#include "upload/idle_catalogue.h"

namespace vantrel::upload {

enum class PartKind { Image, Video, Compressed };

// "img", "vid", "cmp"
std::string_view tag_of(PartKind kind);

// The tag, "_" and the clean name: the name of a waiting part.
std::string staged_name(PartKind kind, std::string_view clean_name);

// The folder inside the staging directory that holds the waiting parts of
// one item, named from its id so that no two items share it.
std::filesystem::path item_staging_dir(const std::filesystem::path& staging_dir, std::string_view id);

// One arrived part, already renamed to item_staging_dir(...) / staged_name(...).
struct ArrivedPart {
    std::string id;
    PartKind kind = PartKind::Image;
    std::string origin_type;  // as received, or "-1"
    std::string clean_name;
    std::string video_time;  // as received, or "-1"
    std::optional<std::string> file_date;
};

// Where one upload request stores its part: the backup folder, taken once
// when the request began and used for every step, and the lock that
// serialises staging and commit.
struct UploadTarget {
    std::filesystem::path folder;
    std::shared_ptr<std::mutex> commit_lock;
    IdleCatalogue* idle_catalogue = nullptr;  // kept open on the folder's catalogue when given
    catalogue::LibraryTally* library = nullptr;  // told of each committed item when given
    platform::StorageGuard* storage = nullptr;  // looked at before the commit's writes when given
};

// Records the part and commits its item when complete. Success means the part
// is staged and, if it completed its item, that the item is committed and
// durable. An error means the part must be sent again: the catalogue failed,
// or a complete item could not be committed (a part missing from staging, a
// month folder, a move, a sync or the catalogue write failed; what was moved
// is put back).
Status stage_and_maybe_commit(const UploadTarget& target, const ArrivedPart& part,
                              const FileOps& ops = system_file_ops());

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

/*
 * Answers two separate questions before an upload writes: whether the disk takes writes, and
 * whether it has room. The first comes from the guard's condition, with each failed check passing
 * through refuse for its log line. The second rests on the arithmetic in room_missing, which
 * room_for_upload applies to a first reading without the lock and yield_room applies again under
 * it. Kept versions are removed only in that second step, so a decision made on a stale reading
 * costs no file.
 */
#include "store/storage_check.h"

#include <algorithm>
#include <limits>

#include "catalogue/layout.h"
#include "logging/log.h"

namespace vantrel::store {

namespace {

using logging::Target;

// The cap takes over from 1.25 GiB upwards, where a twentieth reaches 64 MiB. A disk of
// 1,000,000,000 bytes keeps 50,000,000 free.
std::uint64_t margin_of(const platform::DiskSpace& space) {
    constexpr std::uint64_t largest_margin = 64ULL * 1024 * 1024;
    return std::min(largest_margin, space.total_bytes / 20);
}

void log_refusal(std::uint64_t declared, const platform::DiskSpace& space, const KeptRoom& kept) {
    logging::warn(Target::server, "上传被拒：磁盘空间不足，需要 {} 字节，可用 {} 字节", declared, space.free_bytes);
    // What holds the room: versions replaced within 7 days never yield.
    logging::warn(Target::server, "空间被保留的旧版本占用：{}", kept_room_text(kept));
}

// Under the commit lock: the room read again (another upload may have made
// it meanwhile), then just enough of the versions that may yield removed.
bool yield_room(const std::filesystem::path& folder, std::uint64_t declared, YieldTally* tally) {
    const auto space = platform::disk_space(folder);
    // An unreadable disk counts as having room here too, and nothing is removed on a guess.
    if (!space) return true;
    const std::uint64_t missing = room_missing(declared, *space);
    if (missing == 0) return true;
    const auto chosen = versions_to_yield(list_replaced_versions(folder), missing, catalogue::now_unix_seconds());
    if (!chosen) return false;
    // The bytes that yield_versions reports settle the answer, not the plan, since a removal may
    // free less than was chosen.
    return yield_versions(folder, *chosen, tally) >= missing;
}

// The result is false whether or not a line is logged, so a caller can return it directly; the
// limit on logging does not change the decision.
bool refuse(platform::StorageGuard& storage, platform::StorageCondition condition) {
    if (storage.may_log_refusal()) {
        if (condition == platform::StorageCondition::read_only) {
            logging::warn(logging::Target::server, "上传被拒：备份目录只读，仅可恢复");
        } else if (condition == platform::StorageCondition::foreign) {
            logging::warn(logging::Target::server, "上传被拒：这不是原来的备份磁盘");
        } else {
            logging::warn(logging::Target::server, "上传被拒：备份磁盘已断开");
        }
    }
    return false;
}

}  // namespace

bool storage_takes_writes(platform::StorageGuard* storage) {
    if (!storage) return true;
    const auto condition = storage->check();
    if (condition == platform::StorageCondition::writable) return true;
    return refuse(*storage, condition);
}

std::optional<platform::BackupFolderHandle> folder_for_writes(platform::StorageGuard* storage,
                                                              const std::filesystem::path& folder) {
    if (!storage) {
        auto opened = platform::BackupFolderHandle::open(folder);
        if (!opened) return std::nullopt;
        return std::move(*opened);
    }
    auto confirmed = storage->open_confirmed(folder);
    // Called for its log line only; the empty handle returned below carries the refusal to the
    // caller.
    if (!confirmed.handle) refuse(*storage, confirmed.condition);
    return std::move(confirmed.handle);
}

bool room_for(std::uint64_t declared, const platform::DiskSpace& space) { return room_missing(declared, space) == 0; }

std::uint64_t room_missing(std::uint64_t declared, const platform::DiskSpace& space) {
    const std::uint64_t margin = margin_of(space);
    // Stops at the largest value instead of wrapping, or a huge declared size would become a small
    // one and pass. With 100 MiB declared, 150 MiB free and a margin of 64 MiB, 164 MiB are wanted
    // and 14 MiB are missing.
    const std::uint64_t wanted = declared > std::numeric_limits<std::uint64_t>::max() - margin
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : declared + margin;
    return wanted > space.free_bytes ? wanted - space.free_bytes : 0;
}

bool room_for_upload(const std::filesystem::path& folder, std::uint64_t declared, std::mutex& commit_lock,
                     YieldTally* tally) {
    const auto space = platform::disk_space(folder);
    if (!space) return true;
    const std::uint64_t missing = room_missing(declared, *space);
    if (missing == 0) {
        if (tally) tally->count_room_found();
        return true;
    }
    // A first look without the lock: when the versions that may yield cannot
    // make the room, the upload is refused without waiting for a commit.
    const auto kept = kept_room(list_replaced_versions(folder), catalogue::now_unix_seconds());
    bool made = false;
    if (kept.yieldable_bytes >= missing) {
        std::lock_guard commits(commit_lock);
        // The figures from the first look are not handed over: yield_room measures and lists
        // again, because a commit may have changed both while this thread waited.
        made = yield_room(folder, declared, tally);
    }
    if (made) {
        if (tally) tally->count_room_found();
        return true;
    }
    // Logs the space and kept versions of the first look, even when the lock was taken and the
    // disk was read again.
    log_refusal(declared, *space, kept);
    if (tally) tally->count_refusal(catalogue::now_unix_seconds());
    return false;
}

}  // namespace vantrel::store

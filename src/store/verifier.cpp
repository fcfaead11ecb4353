/*
 * Reads the stored files in order of their place, hashes each one and compares it with the hash in
 * the catalogue. Pass::run walks the sorted list from list_stored_files, verify gives a verdict on
 * each file, and handle_no_verdict decides whether a file without one is passed over or pauses the
 * run. The place reached and the counts live in outcome_.pass and are saved together with the
 * queued marks, so a later run continues after the last settled file. A file is called damaged
 * only after two equal reads and fresh looks at the disk, the name and the row. With read_only
 * set, nothing is written to the catalogue.
 */
#include "store/verifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "catalogue/file_hashes.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "catalogue/stored_links.h"
#include "common/errno_error.h"
#include "common/sha256.h"
#include "logging/log.h"
#include "platform/disk_identity.h"
#include "platform/open_beneath.h"

namespace vantrel::store {

namespace {

constexpr auto target = logging::Target::verify;

// What the file looked like; a change between two looks means that it was
// replaced or written meanwhile.
struct FileLook {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec ctime{};
    bool operator==(const FileLook& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec;
    }
};

FileLook look_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_ctim}; }

// The disk as the pass sees it.
struct DiskLook {
    bool present = false;
    std::optional<std::string> id;  // the id file's content
    bool writable = false;
};

// A folder whose file system or identity file cannot be read gives a look with present false,
// which callers treat as the disk being away.
DiskLook look_at_disk(const std::filesystem::path& folder) {
    DiskLook look;
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return look;
    auto id = platform::read_identity_file(folder);
    if (!id) return look;
    look.present = true;
    look.id = *id;
    // Only the mount's read-only flag is tested; no write is tried.
    look.writable = (vfs.f_flag & ST_RDONLY) == 0;
    return look;
}

// One complete read of a file, or why there was none.
struct FileRead {
    // The hash is filled only while this stays none; after any other value sha256 must not be
    // used.
    NoVerdict problem = NoVerdict::none;
    std::string detail;
    std::string sha256;
    std::uint64_t size = 0;
    FileLook look;
};

// ENOTDIR means that a folder on the way is no longer a folder, so the file is gone as with
// ENOENT. ELOOP is the error for a symbolic link that may not be followed. Other codes, such as a
// denied permission, count as read errors.
NoVerdict problem_of_open(int code) {
    switch (code) {
        case ENOENT:
        case ENOTDIR: return NoVerdict::vanished;
        case ELOOP: return NoVerdict::link;
        default: return NoVerdict::read_error;
    }
}

// Serves one run: run moves outcome_ out at its end. The connection and the options are held by
// reference and must outlive the object.
class Pass {
public:
    Pass(std::filesystem::path folder, catalogue::Connection& connection, const VerifyOptions& options)
        : folder_(std::move(folder)), connection_(connection), options_(options),
          buffer_(std::make_unique_for_overwrite<char[]>(options.chunk_size)) {}

    Result<PassOutcome> run(bool fresh);

private:
    std::int64_t now() const { return options_.now ? options_.now() : catalogue::now_unix_seconds(); }
    bool stop_requested() const { return options_.stop_requested && options_.stop_requested(); }

    Status load(bool fresh);
    FileRead read_once(std::string_view place);
    // The verdict on one file; `damage` filled when damaged.
    FileVerdict verify(const StoredFile& file, NoVerdict& reason, std::string& detail, DamagedFile& damage);
    FileVerdict no_verdict(NoVerdict why, std::string text, NoVerdict& reason, std::string& detail) const;
    Status save();
    Status flush_marks();
    // A file without a verdict; true when the pass goes on past it.
    Result<bool> handle_no_verdict(const StoredFile& file, NoVerdict reason, const std::string& detail);

    std::filesystem::path folder_;
    catalogue::Connection& connection_;
    const VerifyOptions& options_;
    std::unique_ptr<char[]> buffer_;
    // Set once in run; later looks are compared with its id, so a disk swapped in the middle of a
    // pass is noticed.
    DiskLook disk_at_start_;
    PassOutcome outcome_;
    // Keeps the hash that was compared, so that the marking call is given the value the verdict
    // was based on.
    struct Mark {
        std::string place;
        std::string sha256;
        catalogue::HashCheck check;
    };
    std::vector<Mark> marks_;  // verified and baseline rows to mark, written with the progress
    // Files settled since the last save, passed-over ones included; back to 0 only after a commit.
    std::uint64_t unsaved_files_ = 0;
};

Status Pass::load(bool fresh) {
    // A read-only run neither looks for an unfinished pass nor creates tables, so it starts at the
    // first file whatever `fresh` says.
    if (options_.read_only) {
        outcome_.pass.started_at = now();
        return {};
    }
    if (auto made = catalogue::ensure_verify_tables(connection_); !made) return made;
    if (!fresh) {
        auto current = catalogue::read_current_pass(connection_);
        if (!current) return current.error();
        if (*current) {
            // Takes up the unfinished pass with its counts, its last place and its pause count,
            // which is how repeated trouble with one file is noticed across runs.
            outcome_.pass = std::move(**current);
            return {};
        }
    }
    outcome_.pass = {};
    outcome_.pass.started_at = now();
    return catalogue::begin_pass(connection_, outcome_.pass.started_at);
}

// The order matters: look, drop the cached pages, read to the end, look again. The hash is handed
// out only when both looks agree and the byte count fits the size.
FileRead Pass::read_once(std::string_view place) {
    FileRead read;
    auto file = platform::open_file_beneath(folder_, platform::names_of_path(place));
    if (!file) {
        read.problem = problem_of_open(file.error().code);
        read.detail = file.error().message;
        return read;
    }
    const int fd = file->get();
    // Reading must not write: no access time where the system lets us say so.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NOATIME);
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        read.problem = NoVerdict::read_error;
        read.detail = errno_error(errno).message;
        return read;
    }
    // The disk's bytes, not the cache's: clean pages of the file go first.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 sha;
    for (;;) {
        // Asked before each chunk, so a long file does not hold up a stop; the partial hash is
        // dropped and the file is read from its start next time.
        if (stop_requested()) {
            read.problem = NoVerdict::stopped;
            return read;
        }
        // Called before each chunk as well as before each file in run, so the hook must bear
        // frequent calls.
        if (options_.before_file) options_.before_file();
        const ssize_t got = ::read(fd, buffer_.get(), options_.chunk_size);
        // An interrupted read lost nothing; going round again also asks about a stop first.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            read.problem = NoVerdict::read_error;
            read.detail = errno_error(errno).message;
            return read;
        }
        if (got == 0) break;
        sha.add(std::string_view(buffer_.get(), static_cast<std::size_t>(got)));
    }
    // What was read stays out of the cache, which belongs to the uploads.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    struct stat after {};
    if (::fstat(fd, &after) != 0) {
        read.problem = NoVerdict::read_error;
        read.detail = errno_error(errno).message;
        return read;
    }
    read.size = sha.size();
    read.look = look_of(after);
    // Tested before the size, so a file that grew or shrank during the read is reported as changed
    // and not as a short read.
    if (!(look_of(before) == read.look)) {
        read.problem = NoVerdict::changed;
        read.detail = "文件在读取时被改动";
        return read;
    }
    // The file itself held still, yet fewer or more bytes arrived than its size says; a hash of
    // them would look like damage.
    if (read.size != static_cast<std::uint64_t>(after.st_size)) {
        read.problem = NoVerdict::short_read;
        read.detail = fmt::format("读到 {} 字节，文件有 {} 字节", read.size, after.st_size);
        return read;
    }
    read.sha256 = sha.finish_hex();
    return read;
}

// Fills both output arguments and returns the verdict, so verify can leave through it in one
// statement.
FileVerdict Pass::no_verdict(NoVerdict why, std::string text, NoVerdict& reason, std::string& detail) const {
    // A trouble with the file may be the disk leaving: say so then.
    if (why != NoVerdict::stopped && why != NoVerdict::link) {
        const auto disk = look_at_disk(folder_);
        if (!disk.present || disk.id != disk_at_start_.id) {
            why = NoVerdict::disk_away;
            text = disk.present ? "备份磁盘的标识已变" : "备份文件夹已不在";
        }
    }
    reason = why;
    detail = std::move(text);
    return FileVerdict::no_verdict;
}

FileVerdict Pass::verify(const StoredFile& file, NoVerdict& reason, std::string& detail, DamagedFile& damage) {
    // Looked at before the file is opened, because with the disk gone the files would merely seem
    // to have vanished.
    const auto disk_before = look_at_disk(folder_);
    if (!disk_before.present || disk_before.id != disk_at_start_.id) {
        return no_verdict(NoVerdict::disk_away, "备份磁盘不在或已换", reason, detail);
    }
    // Read before the file, so that a row rewritten during the reads shows up in the comparison
    // near the end.
    auto row = catalogue::read_file_hash(connection_, file.place);
    if (!row) return no_verdict(NoVerdict::read_error, "目录数据库: " + row.error().message, reason, detail);

    auto first = read_once(file.place);
    if (first.problem != NoVerdict::none) return no_verdict(first.problem, first.detail, reason, detail);
    if (options_.after_read) options_.after_read(file.place, 1);

    // No row means nothing to compare with: the hash just read becomes the reference for later
    // passes. A read-only run returns the same verdict without recording it.
    if (!*row) {
        if (!options_.read_only) {
            catalogue::FileHash baseline{file.place,
                                         first.sha256,
                                         first.size,
                                         file.item_id,
                                         catalogue::HashCheck::baseline,
                                         now()};
            if (auto recorded = catalogue::record_baseline_hash(connection_, baseline); !recorded) {
                return no_verdict(NoVerdict::read_error, "目录数据库: " + recorded.error().message, reason, detail);
            }
        }
        return FileVerdict::baseline;
    }
    const auto& recorded = **row;
    // A baseline hash was taken from the file as found, so a match shows only that it has not
    // changed since. Such a row therefore stays baseline and does not rise to verified.
    const bool baseline = recorded.check == catalogue::HashCheck::baseline;
    if (first.sha256 == recorded.sha256) {
        // Only queued here; flush_marks writes it later, in the same transaction as the progress.
        marks_.push_back({file.place, recorded.sha256, baseline ? catalogue::HashCheck::baseline
                                                                : catalogue::HashCheck::verified});
        return baseline ? FileVerdict::baseline : FileVerdict::verified;
    }

    // Another hash: a second complete read, from the disk again, must agree.
    auto second = read_once(file.place);
    if (second.problem != NoVerdict::none) return no_verdict(second.problem, second.detail, reason, detail);
    if (options_.after_read) options_.after_read(file.place, 2);
    // Two reads that disagree point to unreliable reading, so the file is not called damaged on
    // either of them.
    if (second.sha256 != first.sha256) {
        return no_verdict(NoVerdict::unsteady, "两次读取结果不同", reason, detail);
    }
    const auto disk_after = look_at_disk(folder_);
    if (!disk_after.present || disk_after.id != disk_at_start_.id) {
        return no_verdict(NoVerdict::disk_away, "备份磁盘不在或已换", reason, detail);
    }
    // Only a mismatch gets this far. A file whose hash matched on a read-only disk has already had
    // its verdict.
    if (!disk_before.writable || !disk_after.writable) {
        return no_verdict(NoVerdict::disk_read_only, "备份磁盘只读，无法确认", reason, detail);
    }
    // The name must still lead to the file read, and the row must be the one compared.
    struct stat now_there {};
    const auto path = folder_ / file.place;
    // lstat does not follow links, so a symbolic link put in the file's place shows its own inode
    // and is caught here.
    if (!(first.look == second.look) || ::lstat(path.c_str(), &now_there) != 0 ||
        now_there.st_ino != first.look.inode || now_there.st_dev != first.look.device) {
        return no_verdict(NoVerdict::changed, "文件在读取时被替换", reason, detail);
    }
    auto row_after = catalogue::read_file_hash(connection_, file.place);
    if (!row_after) return no_verdict(NoVerdict::read_error, "目录数据库: " + row_after.error().message, reason, detail);
    // An upload may have replaced the row while the file was being read; the mismatch would then
    // be with a hash that no longer applies.
    if (!*row_after || (*row_after)->sha256 != recorded.sha256 || (*row_after)->size != recorded.size) {
        return no_verdict(NoVerdict::changed, "文件的记录在读取时被改写", reason, detail);
    }
    // The row's item id comes first, then the one from the listing, which is empty for kept
    // replaced versions. The expected hash stands before the one found.
    damage = {file.place, recorded.item_id ? recorded.item_id : file.item_id, recorded.sha256, first.sha256};
    return FileVerdict::damaged;
}

// Marks and progress share one transaction, so the saved place cannot run ahead of the marks for
// the files before it.
Status Pass::flush_marks() {
    if (options_.read_only) {
        marks_.clear();
        return {};
    }
    auto transaction = catalogue::Transaction::begin_immediate(connection_);
    if (!transaction) return transaction.error();
    // One time for the whole batch: it tells when the marks were written, not when each file was
    // read.
    const auto at = now();
    for (const auto& mark : marks_) {
        if (auto marked = catalogue::mark_hash_checked_if(connection_, mark.place, mark.sha256, mark.check, at);
            !marked) {
            return marked;
        }
    }
    if (auto saved = catalogue::save_pass_progress(connection_, outcome_.pass); !saved) return saved;
    if (auto committed = transaction->commit(); !committed) return committed;
    // Cleared only after the commit; after a failure the marks are still queued.
    marks_.clear();
    unsaved_files_ = 0;
    return {};
}

Status Pass::save() { return flush_marks(); }

// Passing over a file moves last_place beyond it; pausing leaves last_place alone, so the next run
// begins with the same file.
Result<bool> Pass::handle_no_verdict(const StoredFile& file, NoVerdict reason, const std::string& detail) {
    auto& pass = outcome_.pass;
    // These reasons concern the run and not the file, so they add nothing to the file's pause
    // count.
    if (reason == NoVerdict::stopped || reason == NoVerdict::disk_away) {
        outcome_.paused = reason;
        outcome_.pause_detail = detail;
        return false;
    }
    // A link is passed over at the first meeting whatever the options say, while other troubles
    // get further tries unless go_past_unread is set.
    if (options_.go_past_unread || reason == NoVerdict::link) {
        if (reason == NoVerdict::link) {
            catalogue::warn_link_beneath(target, folder_, platform::names_of_path(file.place));
        }
        outcome_.skipped.push_back({file.place, reason, detail});
        ++pass.unreadable;
        pass.last_place = file.place;
        return true;
    }
    // Counts pauses in a row on one place. A first failure gives 1, and failing there again in the
    // next run gives 2; trouble at another place starts again at 1.
    pass.pauses = pass.paused_place == file.place ? pass.pauses + 1 : 1;
    pass.paused_place = file.place;
    if (pass.pauses >= pauses_before_unreadable) {
        logging::warn(target, "校验: 文件多次无法读取，跳过: {}（{}: {}）", file.place, describe(reason), detail);
        outcome_.skipped.push_back({file.place, reason, detail});
        ++pass.unreadable;
        pass.last_place = file.place;
        pass.pauses = 0;
        pass.paused_place.clear();
        return true;
    }
    // The raised count survives because run saves the pass before it returns a pause.
    outcome_.paused = reason;
    outcome_.pause_detail = file.place + ": " + detail;
    return false;
}

Result<PassOutcome> Pass::run(bool fresh) {
    if (auto loaded = load(fresh); !loaded) return loaded.error();
    disk_at_start_ = look_at_disk(folder_);
    // Returns before anything is listed or saved, so the stored progress stays as it was.
    if (!disk_at_start_.present) {
        outcome_.paused = NoVerdict::disk_away;
        outcome_.pause_detail = "备份文件夹已不在";
        return std::move(outcome_);
    }
    auto files = list_stored_files(folder_, connection_);
    if (!files) return files.error();
    outcome_.total = files->size();
    auto& pass = outcome_.pass;
    auto next = files->begin();
    if (!pass.last_place.empty()) {
        // Finds the first place after the last settled one, even if that file has since been
        // removed: after b, a list of a, c, d continues at c. This needs the list sorted by place.
        next = std::ranges::upper_bound(*files, pass.last_place, {}, &StoredFile::place);
    }
    outcome_.position = static_cast<std::uint64_t>(next - files->begin());

    for (; next != files->end(); ++next) {
        if (stop_requested()) {
            outcome_.paused = NoVerdict::stopped;
            break;
        }
        if (options_.before_file) options_.before_file();
        NoVerdict reason = NoVerdict::none;
        std::string detail;
        DamagedFile damage;
        const auto verdict = verify(*next, reason, detail, damage);
        if (verdict == FileVerdict::no_verdict) {
            auto goes_on = handle_no_verdict(*next, reason, detail);
            if (!goes_on) return goes_on.error();
            // Leaves before the position moves and before on_file is called, so a file that pauses
            // the run is not reported as handled.
            if (!*goes_on) break;
        } else {
            // A damaged file counts as read too, because the brake's share is taken of files_read;
            // passed-over files are left out of it.
            ++pass.files_read;
            pass.last_place = next->place;
            pass.pauses = 0;
            pass.paused_place.clear();
            if (verdict == FileVerdict::verified) ++pass.verified;
            if (verdict == FileVerdict::baseline) ++pass.baselined;
        }
        ++outcome_.position;
        if (verdict == FileVerdict::damaged) {
            pass.damaged.push_back(damage);
            if (!options_.read_only) {
                if (auto added = catalogue::add_damaged_file(connection_, damage); !added) return added.error();
            }
        }
        if (options_.on_file) options_.on_file({next->place, verdict, reason, outcome_.position, outcome_.total});
        // Too many damaged files end the loop at once. No pause is set, so the pass goes on to the
        // finishing steps below and closes as braked.
        if (verdict == FileVerdict::damaged && pass.damaged.size() > brake_damaged_files) {
            pass.braked = true;
            break;
        }
        // A damaged file is saved without waiting for the batch to fill, so a crash soon after
        // does not bring the next run back to it.
        if (++unsaved_files_ >= options_.save_every_files || verdict == FileVerdict::damaged) {
            if (auto saved = save(); !saved) return saved.error();
        }
    }

    // A paused pass gets no finish time and no finish_pass call, so it stays the current one and a
    // later run can resume it.
    if (outcome_.paused != NoVerdict::none) {
        if (auto saved = save(); !saved) return saved.error();
        return std::move(outcome_);
    }
    // The share is judged only here, over the whole pass; early in a pass two damaged files would
    // be a large part of the few read.
    pass.braked = pass.braked || brake_applies(pass.damaged.size(), pass.files_read);
    pass.finished_at = now();
    outcome_.finished = true;
    if (auto saved = save(); !saved) return saved.error();
    if (!options_.read_only) {
        if (auto finished = catalogue::finish_pass(connection_, pass); !finished) return finished.error();
    }
    return std::move(outcome_);
}

// ---- the listing ----

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The plain names of regular files (or of folders) in the folder open at `fd`.
std::vector<std::string> entries_of(UniqueFd fd, bool folders) {
    std::vector<std::string> names;
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return names;
    // fdopendir has taken over the descriptor, which closedir will close; releasing it earlier
    // would leak it when fdopendir fails.
    fd.release();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!is_plain_name(name)) continue;
        struct stat st {};
        // Links are not followed, so one is neither a folder nor a regular file here and drops
        // out. An entry that vanished since readdir is passed over.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (folders ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Walks exactly three levels, kind, month and file, opening each folder beneath the backup folder.
// One that cannot be opened is left out without an error.
void add_kept_versions(const std::filesystem::path& folder, std::vector<StoredFile>& files) {
    const std::string root = ".replaced";
    auto replaced = platform::open_folder_beneath(folder, {root});
    if (!replaced) return;
    for (const auto& kind : entries_of(std::move(*replaced), true)) {
        auto kind_fd = platform::open_folder_beneath(folder, {root, kind});
        if (!kind_fd) continue;
        for (const auto& month : entries_of(std::move(*kind_fd), true)) {
            auto month_fd = platform::open_folder_beneath(folder, {root, kind, month});
            if (!month_fd) continue;
            for (const auto& name : entries_of(std::move(*month_fd), false)) {
                // Kept versions carry no item id.
                files.push_back({root + "/" + kind + "/" + month + "/" + name, std::nullopt});
            }
        }
    }
}

}  // namespace

// Beyond the fixed limit, or at more than one file in a hundred. Two damaged of 150 read brake,
// since 200 is above 150; two of 200 do not, since the comparison is strict.
bool brake_applies(std::uint64_t damaged, std::uint64_t read) {
    // One damaged file is never "many", however small the library.
    return damaged > brake_damaged_files || (damaged > 1 && damaged * 100 > read);
}

std::string_view describe(NoVerdict reason) {
    switch (reason) {
        case NoVerdict::none: return "无";
        case NoVerdict::stopped: return "服务停止";
        case NoVerdict::read_error: return "读取出错";
        case NoVerdict::short_read: return "读到的字节少于文件大小";
        case NoVerdict::vanished: return "文件不见了";
        case NoVerdict::link: return "是符号链接";
        case NoVerdict::changed: return "文件在读取时被替换或改动";
        case NoVerdict::unsteady: return "两次读取结果不同";
        case NoVerdict::disk_away: return "备份磁盘不在或已换";
        case NoVerdict::disk_read_only: return "备份磁盘只读";
    }
    // Reached only by a value outside the enumeration; without a default above, compilers can warn
    // when a new reason has no text.
    return "无";
}

Result<std::vector<StoredFile>> list_stored_files(const std::filesystem::path& folder,
                                                  catalogue::Connection& connection) {
    std::vector<StoredFile> files;
    auto scan = catalogue::RecordFilesScan::prepare(connection);
    if (!scan) return scan.error();
    catalogue::RecordFiles record;
    for (;;) {
        auto more = scan->next(record);
        if (!more) return more.error();
        if (!*more) break;
        const auto add = [&](std::string_view kind, const std::string& name) {
            // An empty name, as for a record without that file, is dropped here together with
            // names that are not a single component.
            if (!is_plain_name(name)) return;
            if (!record.subdir.empty() && !is_plain_name(record.subdir)) return;
            files.push_back({catalogue::place_of(kind, record.subdir, name), record.id});
        };
        add("origin", record.image_path);
        add("origin", record.video_path);
        add("compressed", record.compressed);
    }
    add_kept_versions(folder, files);
    // Sorting serves twice: unique removes only neighbours that are equal, and run finds its
    // resume point by binary search. When two entries share a place, which one's item id stays is
    // not fixed.
    std::ranges::sort(files, {}, &StoredFile::place);
    const auto [first, last] = std::ranges::unique(files, {}, &StoredFile::place);
    files.erase(first, last);
    return files;
}

Result<PassOutcome> run_verify_pass(const std::filesystem::path& folder, catalogue::Connection& connection,
                                    const VerifyOptions& options, bool fresh) {
    Pass pass(folder, connection, options);
    return pass.run(fresh);
}

}  // namespace vantrel::store

#include "catalogue/recorded_items.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <vector>

#include "catalogue/sqlite.h"
#include "common/errno_error.h"
#include "common/sha256.h"

namespace vantrel::catalogue {

namespace fs = std::filesystem;

namespace {

// What one probe of a table at a rowid found.
enum class Probe { row, end, unreadable };

// Reads the rows of one table in the order of their rowids, passing over the
// ranges that SQLite reports as unreadable (a damaged page, a cut-off file):
// after a failure it looks for the nearest rowid from which reading goes on,
// first in growing leaps, then by halving back towards the damage, so that a
// damaged page costs a few dozen look-ups and the rows after it are kept.
// `select` takes ?1 and returns the rowid first: "SELECT rowid, ... FROM t
// WHERE rowid > ?1 ORDER BY rowid".
class TolerantScan {
public:
    using Each = std::function<void(const Statement&)>;

    TolerantScan(Statement statement, Each each) : statement_(std::move(statement)), each_(std::move(each)) {}

    void run() {
        std::int64_t after = std::numeric_limits<std::int64_t>::min();
        // Bounded: each damaged range takes at most 128 look-ups.
        for (int ranges = 0; ranges < max_damaged_ranges; ++ranges) {
            if (read_from(after)) return;
            // From the last row read, or from where this read began: each
            // round moves past the damage it met.
            const auto resumed = resume_point(std::max(last_read_.value_or(0), after));
            if (!resumed) return;
            after = *resumed;
        }
    }

private:
    static constexpr int max_damaged_ranges = 100000;

    // Reads every row after `after`; false when a row could not be read.
    bool read_from(std::int64_t after) {
        if (!start(after)) return false;
        for (;;) {
            auto step = statement_.step();
            if (!step) return false;
            if (*step == Statement::Step::done) return true;
            last_read_ = statement_.column_int64(0);
            each_(statement_);
        }
    }

    bool start(std::int64_t after) {
        return statement_.reset().ok() && statement_.bind_int64(1, after).ok();
    }

    Probe probe(std::int64_t after) {
        if (!start(after)) return Probe::unreadable;
        auto step = statement_.step();
        if (!step) return Probe::unreadable;
        return *step == Statement::Step::row ? Probe::row : Probe::end;
    }

    // The smallest rowid found after `failed` from which reading goes on.
    std::optional<std::int64_t> resume_point(std::int64_t failed) {
        std::int64_t bad = failed;
        std::int64_t gap = 1;
        std::optional<std::int64_t> good;
        while (!good) {
            if (failed > std::numeric_limits<std::int64_t>::max() - gap) return std::nullopt;
            const auto at = failed + gap;
            if (probe(at) == Probe::unreadable) {
                bad = at;
                if (gap > std::numeric_limits<std::int64_t>::max() / 2) return std::nullopt;
                gap *= 2;
            } else {
                good = at;
            }
        }
        while (*good - bad > 1) {
            const auto middle = bad + (*good - bad) / 2;
            (probe(middle) == Probe::unreadable ? bad : *good) = middle;
        }
        return good;
    }

    Statement statement_;
    Each each_;
    std::optional<std::int64_t> last_read_;
};

void scan_table(Connection& connection, std::string_view select, TolerantScan::Each each) {
    auto statement = connection.prepare(select);
    if (!statement) return;
    TolerantScan(std::move(*statement), std::move(each)).run();
}

// Text of a column; absent for NULL or any value that is not text.
std::optional<std::string> text_at(const Statement& row, int column) {
    auto text = row.column_text_or_null(column);
    if (!text) return std::nullopt;
    return std::move(*text);
}

constexpr std::string_view select_hashes =
    "SELECT rowid, place, sha256, size, item_id FROM file_hashes WHERE rowid > ?1 ORDER BY rowid";
constexpr std::string_view select_records =
    "SELECT rowid, id, origin_type, video_time, file_date, compressed FROM files WHERE rowid > ?1 ORDER BY rowid";
// A catalogue from before the file date was kept.
constexpr std::string_view select_old_records =
    "SELECT rowid, id, origin_type, video_time, NULL, compressed FROM files WHERE rowid > ?1 ORDER BY rowid";

}  // namespace

RecordedCatalogue RecordedCatalogue::read(const fs::path& file) {
    RecordedCatalogue catalogue;
    // Without a log beside it, the file alone is the catalogue: opened as
    // immutable, SQLite leaves no lock or log files next to it. With one,
    // the log's transactions are read too.
    std::error_code ec;
    const bool has_log = fs::exists(file.native() + "-wal", ec);
    auto connection = Connection::open_read_only(file, !has_log);
    if (!connection) return catalogue;
    scan_table(*connection, select_hashes, [&](const Statement& row) {
        auto place = text_at(row, 1);
        auto sha = text_at(row, 2);
        const auto size = row.column_int64(3);
        if (!place || !sha || !is_sha256_hex(*sha) || size < 0) return;
        FileHash hash{*place, std::move(*sha), static_cast<std::uint64_t>(size), text_at(row, 4), HashCheck::recorded, std::nullopt};
        catalogue.hashes_.insert_or_assign(std::move(*place), std::move(hash));
    });
    const auto each_record = [&](const Statement& row) {
        auto id = text_at(row, 1);
        if (!id || id->empty()) return;
        FileRecord record;
        record.id = *id;
        record.origin_type = text_at(row, 2).value_or("-1");
        record.video_time = text_at(row, 3).value_or("-1");
        record.file_date = text_at(row, 4);
        record.compressed = text_at(row, 5);
        catalogue.records_.insert_or_assign(std::move(*id), std::move(record));
    };
    if (connection->prepare(select_records)) {
        scan_table(*connection, select_records, each_record);
    } else {
        scan_table(*connection, select_old_records, each_record);
    }
    return catalogue;
}

bool RecordedCatalogue::records_place(std::string_view place) const {
    return hashes_.contains(std::string(place));
}

bool RecordedCatalogue::records_size(std::string_view place, std::uint64_t size) const {
    const auto found = hashes_.find(std::string(place));
    return found != hashes_.end() && found->second.size == size;
}

bool RecordedCatalogue::records_digest(std::string_view place, const FileDigest& digest) const {
    const auto found = hashes_.find(std::string(place));
    return found != hashes_.end() && found->second.size == digest.size && found->second.sha256 == digest.sha256;
}

std::optional<RecordedItem> RecordedCatalogue::item_of(std::string_view place, const FileDigest& digest) const {
    const auto hash = hashes_.find(std::string(place));
    if (hash == hashes_.end() || hash->second.size != digest.size || hash->second.sha256 != digest.sha256 ||
        !hash->second.item_id || hash->second.item_id->empty()) {
        return std::nullopt;
    }
    RecordedItem item;
    item.id = *hash->second.item_id;
    if (const auto record = records_.find(item.id); record != records_.end()) {
        item.origin_type = record->second.origin_type;
        item.video_time = record->second.video_time;
        item.file_date = record->second.file_date;
        item.preview = record->second.compressed;
    }
    return item;
}

std::optional<ItemNote> read_item_note(int fd) {
    // A note is a few hundred bytes; one that does not fit is none of ours.
    std::string value(4096, '\0');
    const std::string name(item_note_attribute);
    const ssize_t size = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (size <= 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(size));
    return decode_item_note(value);
}

std::optional<RecordedItem> item_of_note(const ItemNote& note, const FileDigest& digest) {
    if (note.size != digest.size || note.sha256 != digest.sha256) return std::nullopt;
    return RecordedItem{note.id, note.origin_type, note.video_time, note.file_date, std::nullopt};
}

Result<FileDigest> digest_of(int fd) {
    Sha256 sha;
    std::vector<char> buffer(1 << 20);
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (got == 0) break;
        sha.add(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        offset += got;
    }
    const auto size = sha.size();
    return FileDigest{size, sha.finish_hex()};
}

}  // namespace vantrel::catalogue

// Item states and what a commit keeps true.
//
//   absent     no staging row, no catalogue row.
//   staged     a staging row; the parts named by it wait in the item's own
//              staging folder under their staged names. Not yet complete.
//   complete   only inside one stage_and_maybe_commit call, under commit_lock:
//              the row holds every part its origin type requires.
//   stranded   complete, but a named part is missing from the staging folder
//              or a move failed: nothing is moved (or every move is undone),
//              the row and the staged files stay, and the next upload of a
//              part of the item tries again.
//   committed  a catalogue row naming files in the month folders; no staging
//              row, no staging folder.
//
//   absent -> staged -> (complete -> committed | stranded -> staged ...)
//   committed -> staged again when a part of the same id arrives.
//   Any state but committed -> absent at the next service start.
//
// Invariants of a commit:
//   - every staged name begins with its part's tag and "_";
//   - a file in a month folder is replaced only when the item's own catalogue
//     row names it; otherwise the item gets a distinct final name;
//   - the moves happen only when every named part is present; a failed move,
//     sync or catalogue write puts every moved file back and restores what it
//     replaced, so no stored backup is lost by a failed commit;
//   - the catalogue row is written, and the staging row deleted, in one
//     transaction, and only after the moved files and their folders are
//     durable.
#include "upload/staging.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/sqlite.h"
#include "common/errno_error.h"
#include "logging/log.h"

namespace vantrel::upload {

namespace {

using logging::Target;
namespace fs = std::filesystem;

constexpr std::string_view stage_image_sql =
    "INSERT INTO staging (id, origin_type, image_name, file_date) VALUES (?1, ?2, ?3, ?4)\n"
    "             ON CONFLICT(id) DO UPDATE SET\n"
    "                origin_type = ?2, image_name = ?3, file_date = COALESCE(?4, file_date),\n"
    "                updated_at = CURRENT_TIMESTAMP";

constexpr std::string_view stage_video_sql =
    "INSERT INTO staging (id, origin_type, video_name, video_time, file_date) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT(id) DO UPDATE SET\n"
    "                origin_type = ?2, video_name = ?3, video_time = ?4,\n"
    "                file_date = COALESCE(?5, file_date), updated_at = CURRENT_TIMESTAMP";

constexpr std::string_view stage_compressed_sql =
    "INSERT INTO staging (id, origin_type, compressed_name, file_date) VALUES (?1, ?2, ?3, ?4)\n"
    "             ON CONFLICT(id) DO UPDATE SET\n"
    "                origin_type = ?2, compressed_name = ?3, file_date = COALESCE(?4, file_date),\n"
    "                updated_at = CURRENT_TIMESTAMP";

constexpr std::string_view read_staging_sql =
    "SELECT origin_type, image_name, video_name, compressed_name, video_time, file_date\n"
    "         FROM staging WHERE id = ?1";

constexpr std::string_view commit_sql =
    "INSERT INTO files\n"
    "            (id, origin_type, image_path, video_path, video_time, compressed, file_date, subdir)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
    "         ON CONFLICT(id) DO UPDATE SET\n"
    "            origin_type = ?2, image_path = ?3, video_path = ?4, video_time = ?5,\n"
    "            compressed = ?6, file_date = ?7, subdir = ?8, updated_at = CURRENT_TIMESTAMP";

constexpr std::string_view drop_staging_sql = "DELETE FROM staging WHERE id = ?1";
constexpr std::string_view clear_staging_sql = "DELETE FROM staging";

// The item's current catalogue row, to know which stored files it owns.
constexpr std::string_view read_own_row_sql = "SELECT image_path, video_path, compressed, subdir FROM files WHERE id = ?1";
// Whether another item's row names a final name in a month folder.
constexpr std::string_view origin_name_taken_sql =
    "SELECT COUNT(*) FROM files WHERE id <> ?1 AND subdir = ?2 AND (image_path = ?3 OR video_path = ?3)";
constexpr std::string_view compressed_name_taken_sql =
    "SELECT COUNT(*) FROM files WHERE id <> ?1 AND subdir = ?2 AND compressed = ?3";

constexpr std::size_t tag_length = 4;  // "img_", "vid_", "cmp_"
constexpr int max_name_suffix = 10000;

struct StagingRow {
    std::string origin_type;
    std::optional<std::string> image_name;
    std::optional<std::string> video_name;
    std::optional<std::string> compressed_name;
    std::optional<std::string> video_time;
    std::optional<std::string> file_date;
};

struct OwnRow {
    std::optional<std::string> image_path;
    std::optional<std::string> video_path;
    std::optional<std::string> compressed;
    std::optional<std::string> subdir;
};

bool present(const std::optional<std::string>& column) { return column && !column->empty(); }

bool is_complete(const StagingRow& row) {
    if (row.origin_type == "1") return present(row.image_name) && present(row.compressed_name);
    if (row.origin_type == "2") return present(row.video_name) && present(row.compressed_name);
    if (row.origin_type == "3") {
        return present(row.image_name) && present(row.video_name) && present(row.compressed_name);
    }
    return false;
}

std::string_view sql_for(PartKind kind) {
    switch (kind) {
        case PartKind::Image: return stage_image_sql;
        case PartKind::Video: return stage_video_sql;
        case PartKind::Compressed: return stage_compressed_sql;
    }
    return stage_image_sql;
}

Status stage_row(catalogue::Connection& connection, const ArrivedPart& part) {
    auto statement = connection.prepare(sql_for(part.kind));
    if (!statement) return statement.error();
    const std::string staged = staged_name(part.kind, part.clean_name);
    Status bound = statement->bind_text(1, part.id);
    if (bound) bound = statement->bind_text(2, part.origin_type);
    if (bound) bound = statement->bind_text(3, staged);
    if (part.kind == PartKind::Video) {
        if (bound) bound = statement->bind_text(4, part.video_time);
        if (bound) bound = statement->bind_optional(5, part.file_date);
    } else {
        if (bound) bound = statement->bind_optional(4, part.file_date);
    }
    if (!bound) return bound;
    return statement->run();
}

Result<StagingRow> read_staging_row(catalogue::Connection& connection, const std::string& id) {
    auto statement = connection.prepare(read_staging_sql);
    if (!statement) return statement.error();
    if (auto bound = statement->bind_text(1, id); !bound) return bound.error();
    auto step = statement->step();
    if (!step) return step.error();
    if (*step != catalogue::Statement::Step::row) return Error{"staging row missing after upsert"};
    StagingRow row;
    std::optional<std::string>* columns[] = {nullptr,          &row.image_name, &row.video_name,
                                             &row.compressed_name, &row.video_time, &row.file_date};
    for (int column = 0; column < 6; ++column) {
        auto value = statement->column_text_or_null(column);
        if (!value) return value.error();
        if (column == 0) {
            row.origin_type = value->value_or("");
        } else {
            *columns[column] = std::move(*value);
        }
    }
    return row;
}

Result<OwnRow> read_own_row(catalogue::Connection& connection, const std::string& id) {
    auto statement = connection.prepare(read_own_row_sql);
    if (!statement) return statement.error();
    if (auto bound = statement->bind_text(1, id); !bound) return bound.error();
    auto step = statement->step();
    if (!step) return step.error();
    OwnRow row;
    if (*step != catalogue::Statement::Step::row) return row;
    std::optional<std::string>* columns[] = {&row.image_path, &row.video_path, &row.compressed, &row.subdir};
    for (int column = 0; column < 4; ++column) {
        // A stored value of another type names no file of ours.
        auto value = statement->column_text_or_null(column);
        if (value) *columns[column] = std::move(*value);
    }
    return row;
}

// One part of a complete item on its way to its month folder.
struct Move {
    PartKind kind;
    fs::path source;       // in the item's staging folder
    std::string final_name;
    fs::path destination;  // month folder / final name
    bool exchanged = false;  // the destination's old file now lies at source
    bool done = false;
};

// The final name with a numeric suffix before its extension, the same suffix
// for every part of an item so that their stems still pair up.
std::string with_suffix(std::string_view name, int suffix) {
    if (suffix == 0) return std::string(name);
    const std::size_t dot = name.rfind('.');
    std::string tail = "_";
    tail += std::to_string(suffix);
    if (dot == std::string_view::npos || dot == 0) return std::string(name) + tail;
    return std::string(name.substr(0, dot)) + tail + std::string(name.substr(dot));
}

const std::optional<std::string>& own_name_of(const OwnRow& row, PartKind kind) {
    switch (kind) {
        case PartKind::Image: return row.image_path;
        case PartKind::Video: return row.video_path;
        case PartKind::Compressed: return row.compressed;
    }
    return row.image_path;
}

// True when `name` in the month folder may receive this item's part: nobody
// else's row names it, and an existing file there is the item's own.
Result<bool> name_is_free(catalogue::Connection& connection, const std::string& id, const OwnRow& own,
                          const std::string& subdir, const Move& move, const std::string& name,
                          const fs::path& destination) {
    const bool own_file = own.subdir == subdir && own_name_of(own, move.kind) == name;
    if (own_file) return true;
    std::error_code ec;
    if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) return false;
    auto statement =
        connection.prepare(move.kind == PartKind::Compressed ? compressed_name_taken_sql : origin_name_taken_sql);
    if (!statement) return statement.error();
    Status bound = statement->bind_text(1, id);
    if (bound) bound = statement->bind_text(2, subdir);
    if (bound) bound = statement->bind_text(3, name);
    if (!bound) return bound.error();
    auto step = statement->step();
    if (!step) return step.error();
    return *step == catalogue::Statement::Step::row && statement->column_int64(0) == 0;
}

// Gives every move its final name and destination.
Status choose_final_names(catalogue::Connection& connection, const std::string& id, const std::string& subdir,
                          std::vector<Move>& moves, const fs::path& origin_month, const fs::path& compressed_month) {
    // A picture and a video sent under one name would land on one path, at
    // any suffix: refuse the commit rather than let one replace the other.
    for (std::size_t i = 0; i < moves.size(); ++i) {
        for (std::size_t j = i + 1; j < moves.size(); ++j) {
            const bool same_folder = (moves[i].kind == PartKind::Compressed) == (moves[j].kind == PartKind::Compressed);
            if (same_folder && moves[i].source.filename().string().substr(tag_length) ==
                                   moves[j].source.filename().string().substr(tag_length)) {
                return Error{"the picture and the video of the item have the same name"};
            }
        }
    }
    auto own = read_own_row(connection, id);
    if (!own) return own.error();
    for (int suffix = 0; suffix < max_name_suffix; suffix = suffix == 0 ? 2 : suffix + 1) {
        bool all_free = true;
        for (auto& move : moves) {
            const std::string clean = move.source.filename().string().substr(tag_length);
            move.final_name = with_suffix(clean, suffix);
            move.destination =
                (move.kind == PartKind::Compressed ? compressed_month : origin_month) / move.final_name;
            auto free = name_is_free(connection, id, *own, subdir, move, move.final_name, move.destination);
            if (!free) return free.error();
            if (!*free) {
                all_free = false;
                break;
            }
        }
        if (all_free) return {};
    }
    return Error{"no free final name in " + subdir};
}

bool exchange_unsupported(const Error& error) {
    return error.code == EINVAL || error.code == ENOTSUP || error.code == EOPNOTSUPP || error.code == ENOSYS;
}

// Moves one part; a destination that exists (the item's own older file) is
// swapped in, so that its old content can be put back.
Status perform(const FileOps& ops, Move& move) {
    std::error_code ec;
    const bool replacing = fs::symlink_status(move.destination, ec).type() != fs::file_type::not_found;
    if (replacing) {
        auto swapped = ops.exchange(move.source, move.destination);
        if (swapped) {
            move.exchanged = true;
            move.done = true;
            return {};
        }
        if (!exchange_unsupported(swapped.error())) return swapped;
        // Without atomic exchange the own old file can only be replaced.
    }
    auto renamed = ops.rename(move.source, move.destination);
    if (renamed) move.done = true;
    return renamed;
}

// Undoes the moves made so far, newest first: moved files go back to staging
// and swapped-out files to their month folders.
void undo(const FileOps& ops, std::vector<Move>& moves) {
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        if (!it->done) continue;
        const Status back = it->exchanged ? ops.exchange(it->source, it->destination)
                                          : ops.rename(it->destination, it->source);
        if (back) it->done = false;
    }
}

// Step of the commit that sets the stored files' modification times.
void set_file_times(const FileOps& ops, const std::string& id, const std::optional<std::string>& file_date,
                    const std::vector<Move>& moves) {
    if (!file_date) {
        logging::debug(Target::server, "无 file_date，跳过设置文件时间: id={}", id);
        return;
    }
    std::string_view digits = *file_date;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        logging::debug(Target::server, "file_date 解析失败，跳过设置文件时间: id={}, file_date={}", id, *file_date);
        return;
    }
    logging::debug(Target::server, "开始设置文件时间: id={}, file_date={} ({}), moved_files={}", id, seconds,
                   *file_date, moves.size());
    int succeeded = 0;
    int failed = 0;
    for (const auto& move : moves) {
        const std::string path = move.destination.string();
        logging::debug(Target::server, "set_file_times: path=\"{}\"", path);
        // Beyond the platform's time range the date cannot become a file time.
        const Status set = seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? Status(Error{"file date beyond the range of file times", EOVERFLOW})
                               : ops.set_modified_time(move.destination, static_cast<std::int64_t>(seconds));
        if (set) logging::debug(Target::server, "set_modified 成功: path=\"{}\"", path);
        // The creation-time attribute step exists only on macOS; here it counts as done.
        if (!set) {
            logging::warn(Target::server, "设置文件时间失败（不影响上传）: path={}, err={}", path, set.error().message);
            ++failed;
        } else {
            logging::debug(Target::server, "文件时间设置成功: {}", path);
            ++succeeded;
        }
    }
    logging::info(Target::server, "文件时间设置完成: id={}, 成功={}, 失败={}", id, succeeded, failed);
}

// Makes the moved files and the folders they left and entered durable, and
// the folders that hold month folders made by this commit (`new_parents`).
Status sync_moves(const FileOps& ops, const std::vector<Move>& moves, const fs::path& item_dir,
                  const std::vector<fs::path>& new_parents) {
    std::vector<fs::path> folders{item_dir};
    folders.insert(folders.end(), new_parents.begin(), new_parents.end());
    for (const auto& move : moves) {
        if (auto synced = ops.sync_file(move.destination); !synced) return synced;
        const fs::path folder = move.destination.parent_path();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    for (const auto& folder : folders) {
        if (auto synced = ops.sync_directory(folder); !synced) return synced;
    }
    return {};
}

Status write_catalogue_row(catalogue::Connection& connection, const std::string& id, const StagingRow& row,
                           const std::vector<Move>& moves, const std::string& subdir) {
    std::optional<std::string> names[3];
    for (const auto& move : moves) names[static_cast<int>(move.kind)] = move.final_name;
    auto transaction = catalogue::Transaction::begin(connection);
    if (!transaction) return transaction.error();
    {
        auto statement = connection.prepare(commit_sql);
        if (!statement) return statement.error();
        Status bound = statement->bind_text(1, id);
        if (bound) bound = statement->bind_text(2, row.origin_type);
        if (bound) bound = statement->bind_optional(3, names[static_cast<int>(PartKind::Image)]);
        if (bound) bound = statement->bind_optional(4, names[static_cast<int>(PartKind::Video)]);
        if (bound) bound = statement->bind_text(5, row.video_time.value_or("-1"));
        if (bound) bound = statement->bind_optional(6, names[static_cast<int>(PartKind::Compressed)]);
        if (bound) bound = statement->bind_optional(7, row.file_date);
        if (bound) bound = statement->bind_text(8, subdir);
        if (!bound) return bound;
        if (auto ran = statement->run(); !ran) return ran;
    }
    {
        auto statement = connection.prepare(drop_staging_sql);
        if (!statement) return statement.error();
        if (auto bound = statement->bind_text(1, id); !bound) return bound;
        if (auto ran = statement->run(); !ran) return ran;
    }
    return transaction->commit();
}

std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t basis) {
    std::uint64_t hash = basis;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Holds one idle connection to the catalogue that uploads are using. In WAL
// mode the last connection to close checkpoints and deletes the WAL; with
// this one open, an operation's own connection closes cheaply. It only reads
// the schema once and writes nothing, so no operation behaves differently.
class IdleCatalogue {
public:
    void hold(const fs::path& catalogue) {
        std::lock_guard lock(mutex_);
        if (connection_ && path_ == catalogue) return;
        connection_.reset();
        auto opened = catalogue::Connection::open(catalogue);
        // A connection takes part in the WAL only once it has read the file.
        if (!opened || !opened->query_int64("SELECT COUNT(*) FROM sqlite_master")) return;
        connection_.emplace(std::move(opened).value());
        path_ = catalogue;
    }

    void release() {
        std::lock_guard lock(mutex_);
        connection_.reset();
        path_.clear();
    }

private:
    std::mutex mutex_;  // guards path_ and connection_ against concurrent first uploads
    fs::path path_;
    std::optional<catalogue::Connection> connection_;
};

IdleCatalogue& idle_catalogue() {
    static IdleCatalogue idle;
    return idle;
}

Status commit_item(const http_api::AppState& state, catalogue::Connection& connection, const FileOps& ops,
                   const std::string& id, const StagingRow& row) {
    assert(is_complete(row));
    const std::string subdir = catalogue::date_subdir(row.file_date, catalogue::now_unix_seconds());
    const fs::path origin_month = state.origin_dir() / subdir;
    const fs::path compressed_month = state.compressed_dir() / subdir;
    std::error_code ignored;
    // A month folder made here is durable only once its parent is synced.
    std::vector<fs::path> new_parents;
    if (fs::create_directories(origin_month, ignored)) new_parents.push_back(state.origin_dir());
    if (fs::create_directories(compressed_month, ignored)) new_parents.push_back(state.compressed_dir());

    const fs::path item_dir = item_staging_dir(state.staging_dir(), id);
    std::vector<Move> moves;
    bool all_present = true;
    const std::pair<PartKind, const std::optional<std::string>*> named[] = {
        {PartKind::Image, &row.image_name}, {PartKind::Video, &row.video_name},
        {PartKind::Compressed, &row.compressed_name}};
    for (const auto& [kind, name] : named) {
        if (!present(*name)) continue;
        // Only this module writes staged names; each begins with its tag.
        const std::string& staged = **name;
        assert(staged.size() > tag_length && staged.compare(0, tag_length, staged_name(kind, "")) == 0);
        Move move{kind, item_dir / staged, {}, {}};
        std::error_code ec;
        if (staged.size() <= tag_length || fs::symlink_status(move.source, ec).type() != fs::file_type::regular) {
            all_present = false;
        }
        moves.push_back(std::move(move));
    }
    // Nothing moves unless every part is there: a partial commit would strand
    // files in month folders that no row names.
    if (!all_present) {
        logging::warn(Target::server, "齐套移动文件失败，已回滚，等待重传: id={}", id);
        return {};
    }
    if (auto chosen = choose_final_names(connection, id, subdir, moves, origin_month, compressed_month); !chosen) {
        return chosen;
    }
    for (auto& move : moves) {
        if (!perform(ops, move)) {
            undo(ops, moves);
            logging::warn(Target::server, "齐套移动文件失败，已回滚，等待重传: id={}", id);
            return {};
        }
    }
    set_file_times(ops, id, row.file_date, moves);
    Status recorded = sync_moves(ops, moves, item_dir, new_parents);
    if (recorded) recorded = write_catalogue_row(connection, id, row, moves, subdir);
    if (!recorded) {
        undo(ops, moves);
        return recorded;
    }
    // The item's staging folder now holds only the swapped-out older files.
    for (const auto& move : moves) {
        assert(move.done);
        if (move.exchanged) fs::remove(move.source, ignored);
    }
    fs::remove(item_dir, ignored);
    logging::info(Target::server, "齐套落表完成: id={}, subdir={}", id, subdir);
    return {};
}

}  // namespace

std::string_view tag_of(PartKind kind) {
    switch (kind) {
        case PartKind::Image: return "img";
        case PartKind::Video: return "vid";
        case PartKind::Compressed: return "cmp";
    }
    return "img";
}

std::string staged_name(PartKind kind, std::string_view clean_name) {
    std::string name(tag_of(kind));
    name += '_';
    name += clean_name;
    return name;
}

fs::path item_staging_dir(const fs::path& staging_dir, std::string_view id) {
    // Hex keeps any id a safe single name; a long id is hashed to stay within
    // name length limits ("h" keeps the two forms apart).
    if (id.size() <= 100) {
        std::string name = "x";
        name += hex_of(id);
        return staging_dir / name;
    }
    char hashed[40];
    std::snprintf(hashed, sizeof hashed, "h%016llx%016llx",
                  static_cast<unsigned long long>(fnv1a(id, 0xcbf29ce484222325ULL)),
                  static_cast<unsigned long long>(fnv1a(id, 0x84222325cbf29ce4ULL)));
    return staging_dir / hashed;
}

Status stage_and_maybe_commit(const http_api::AppState& state, const ArrivedPart& part, const FileOps& ops) {
    std::lock_guard lock(*state.commit_lock);
    auto connection = catalogue::open_conn(state.catalogue_path());
    if (!connection) return connection.error();
    idle_catalogue().hold(state.catalogue_path());
    if (auto staged = stage_row(*connection, part); !staged) return staged;
    auto row = read_staging_row(*connection, part.id);
    if (!row) return row.error();
    if (!is_complete(*row)) {
        logging::debug(Target::server, "暂存未齐套，等待其余 part: id={}", part.id);
        return {};
    }
    return commit_item(state, *connection, ops, part.id, *row);
}

void release_idle_catalogue() { idle_catalogue().release(); }

void clear_staging(const fs::path& folder) {
    if (auto connection = catalogue::open_conn(catalogue::catalogue_path(folder))) {
        (void)connection->execute_batch(clear_staging_sql);
    }
    std::error_code ec;
    for (fs::directory_iterator entries(folder / std::string(catalogue::staging_dir_name), ec), end;
         !ec && entries != end; entries.increment(ec)) {
        std::error_code ignored;
        fs::remove_all(entries->path(), ignored);
    }
    // Upload temporary files of requests that a crash cut short.
    ec.clear();
    for (fs::directory_iterator entries(folder, ec), end; !ec && entries != end; entries.increment(ec)) {
        if (entries->path().filename().string().starts_with(upload_temp_prefix)) {
            std::error_code ignored;
            fs::remove(entries->path(), ignored);
        }
    }
}

}  // namespace vantrel::upload

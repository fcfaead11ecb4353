/*
 * Lays out files and fills and reads back the `files` table, so that a test can state a folder as
 * a small table and compare the result. Writing and reading use the same eight columns in the same
 * order, and a NULL stays distinct from an empty text on the way in and out. Database errors and a
 * failed time change throw instead of being returned, so callers get plain values. Lists of names
 * are sorted before they are returned, so tests can compare them directly.
 */
#include "support/catalogue_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "catalogue/database.h"
#include "catalogue/sqlite.h"
#include "support/temp_dir.h"

namespace vantrel::testing {

namespace fs = std::filesystem;
using catalogue::Connection;
using catalogue::Statement;

namespace {

// Fixture set-up failures end the test program loudly: a fixture that
// silently builds less would let tests pass for the wrong reason.
template <class T>
T& must(Result<T>& result, std::string_view what) {
    // The returned reference points into the caller's Result, which must outlive it. Taking a
    // non-const reference keeps a temporary from being passed by mistake.
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
    return *result;
}

void must(const Status& status, std::string_view what) {
    if (!status) throw std::runtime_error(std::string(what) + ": " + status.error().message);
}

}  // namespace

void lay_out_files(const fs::path& folder, const std::vector<std::string>& relative_paths) {
    // The path is part of the content, so files at different paths never hold the same bytes.
    for (const auto& relative : relative_paths) write_file(folder / relative, "bytes of " + relative);
}

void lay_out_numbered_files(const fs::path& dir, std::size_t count, std::string_view prefix) {
    fs::create_directories(dir);
    for (std::size_t i = 0; i < count; ++i) {
        std::ofstream(dir / (std::string(prefix) + std::to_string(i) + ".jpg")) << "x";
    }
}

void set_modification_time(const fs::path& path, std::int64_t seconds) {
    // The first entry is the access time and the second the modification time. Both are set to the
    // same whole second, with no nanoseconds.
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path.string());
}

std::ostream& operator<<(std::ostream& out, const FileRow& row) {
    const std::optional<std::string>* fields[] = {&row.id,         &row.origin_type, &row.image_path, &row.video_path,
                                                  &row.video_time, &row.compressed,  &row.file_date,  &row.subdir};
    out << "{";
    // Texts are quoted and NULL is not, so a failed comparison shows an absent value apart from an
    // empty one or the text "NULL".
    for (const auto* field : fields) out << (field->has_value() ? "\"" + **field + "\"" : std::string("NULL")) << ",";
    return out << "}";
}

void insert_rows(const fs::path& catalogue, const std::vector<FileRow>& rows) {
    must(catalogue::init_database(catalogue), "init_database");
    auto db = Connection::open(catalogue);
    auto& connection = must(db, "open");
    // All rows go into one transaction. If one fails, the exception leaves before COMMIT and none
    // of them is kept.
    must(connection.execute_batch("BEGIN"), "begin");
    auto insert = connection.prepare(
        "INSERT INTO files (id, origin_type, image_path, video_path, video_time, compressed, file_date, subdir) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    auto& statement = must(insert, "prepare");
    for (const auto& row : rows) {
        // SQLite refuses new bindings on a statement that has run until it is reset, so this comes
        // before the binding in every round.
        must(statement.reset(), "reset");
        int index = 0;
        // The order must match the column list of the INSERT, since values are bound by position
        // only.
        for (const auto* field : {&row.id, &row.origin_type, &row.image_path, &row.video_path, &row.video_time,
                                  &row.compressed, &row.file_date, &row.subdir}) {
            // Parameters are numbered from 1, hence the increment before use. The columns in
            // `read_rows` are numbered from 0 and increment after it.
            must(statement.bind_optional(++index, *field), "bind");
        }
        must(statement.run(), "insert");
    }
    must(connection.execute_batch("COMMIT"), "commit");
}

void insert_numbered_rows(const fs::path& catalogue, std::size_t count) {
    std::vector<FileRow> rows;
    for (std::size_t i = 0; i < count; ++i) rows.push_back(FileRow{.id = "r" + std::to_string(i)});
    insert_rows(catalogue, rows);
}

std::vector<FileRow> read_rows(const fs::path& catalogue) {
    auto db = Connection::open(catalogue);
    auto& connection = must(db, "open");
    auto select = connection.prepare(
        "SELECT id, origin_type, image_path, video_path, video_time, compressed, file_date, subdir FROM files "
        "ORDER BY id");
    auto& statement = must(select, "prepare");
    std::vector<FileRow> rows;
    for (;;) {
        auto step = statement.step();
        if (must(step, "step") == Statement::Step::done) return rows;
        FileRow row;
        int column = 0;
        for (auto* field : {&row.id, &row.origin_type, &row.image_path, &row.video_path, &row.video_time,
                            &row.compressed, &row.file_date, &row.subdir}) {
            auto value = statement.column_text_or_null(column++);
            *field = must(value, "column");
        }
        rows.push_back(std::move(row));
    }
}

std::vector<std::string> read_ids(const fs::path& catalogue) {
    std::vector<std::string> ids;
    for (const auto& row : read_rows(catalogue)) ids.push_back(row.id.value_or("NULL"));
    return ids;
}

std::vector<std::string> set_aside_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("uploads.db.corrupt.")) names.push_back(name);
    }
    // A directory is iterated in no particular order.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> listed_files(const catalogue::StoredFileListing& listing) {
    std::vector<std::string> names;
    listing.for_each_file([&](std::uint32_t month, std::string_view name) {
        // The listing hands out months as numbers, so each is turned back into its name here.
        names.push_back(listing.month_name(month) + "/" + std::string(name));
    });
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vantrel::testing

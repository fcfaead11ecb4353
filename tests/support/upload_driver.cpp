/*
 * Sends one upload through the handler without a network, then lets tests inspect the result on
 * disk and in the database. send_upload passes on a reply given at the head, or feeds the body to
 * the consumer in pieces, ends it and returns the final reply. The other functions only read, and
 * give an empty result when the folder or database cannot be opened.
 */
#include "support/upload_driver.h"

#include <random>

#include "support/temp_dir.h"

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "upload/upload_handler.h"

namespace vantrel::testing {

http_api::FixedReply send_upload(const upload::UploadContext& context, const std::string& content_type,
                                 const std::string& body, const SendOptions& options) {
    // The head declares the body's length, as the phone's requests do.
    const http_api::BodyRequest request{content_type, body.size()};
    auto begun = options.ops ? upload::begin_upload(context, request, *options.ops)
                             : upload::begin_upload(context, request);
    // A reply at this point means the upload was settled by its head alone: no body is sent and
    // before_finish does not run.
    if (auto* reply = std::get_if<http_api::FixedReply>(&begun)) return *reply;
    auto& consumer = std::get<std::unique_ptr<http_api::BodyConsumer>>(begun);
    // Seeded with the body's length, so a body of the same size is cut the same way on each run
    // and a failure can be repeated.
    std::mt19937 random(static_cast<unsigned>(body.size()));
    std::string_view rest = body;
    while (!rest.empty()) {
        // Each piece has 1 to max_piece bytes, and the last is cut to what remains: with max_piece
        // 1000 and 300 bytes left, a draw of 700 sends 300. max_piece must not be 0, as it is the
        // divisor.
        const std::size_t piece = std::min<std::size_t>(rest.size(), 1 + random() % options.max_piece);
        consumer->on_data(rest.substr(0, piece));
        rest.remove_prefix(piece);
    }
    consumer->on_end(options.end_error);
    if (options.before_finish) options.before_finish();
    return consumer->finish();
}

std::vector<std::string> temp_files_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".upload_tmp_")) names.push_back(name);
    }
    return names;
}

std::map<std::string, std::string> files_below(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string relative = std::filesystem::relative(it->path(), folder).string();
        // Matching the prefix also leaves out SQLite's side files, such as uploads.db-wal.
        if (relative.starts_with("uploads.db")) continue;
        files[relative] = read_file(it->path());
    }
    return files;
}

std::map<std::string, std::string> catalogue_row(const std::filesystem::path& folder, const std::string& table,
                                                 const std::string& id) {
    std::map<std::string, std::string> row;
    auto connection = catalogue::open_conn(catalogue::catalogue_path(folder));
    if (!connection) return row;
    // SQLite cannot bind a table name, so it is joined into the text, while the id is bound as a
    // value.
    const std::string sql = "SELECT * FROM " + table + " WHERE id = ?1";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection->handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return row;
    sqlite3_bind_text(statement, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(statement) == SQLITE_ROW) {
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            // SQLite converts numbers to text here, so an integer 5 reads as "5"; a null pointer
            // marks an SQL NULL.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            row[sqlite3_column_name(statement, column)] = text == nullptr ? "<null>" : text;
        }
    }
    // The statement has to be finalized before the connection closes, which happens when this
    // function returns.
    sqlite3_finalize(statement);
    return row;
}

}  // namespace vantrel::testing

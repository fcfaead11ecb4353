/*
 * Turns SQLite's C calls into result values that carry its message and code. Opening goes through
 * one shared function; a connection then prepares statements, which are bound, stepped and read by
 * column, and reset before their next use. A transaction points at the Connection object itself,
 * which must therefore stay in place and outlive it.
 */
#include "catalogue/sqlite.h"

#include <cctype>
#include <limits>

#include "common/hex.h"

namespace vantrel::catalogue {

// Call this before anything else uses db, which keeps only its latest error. A null db, left when
// there is no memory for the handle, has no record, so the text comes from rc alone.
Error sqlite_error(sqlite3* db, int rc) {
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    return Error{text != nullptr ? text : "unknown SQLite error", code};
}

namespace {

int length_of(std::string_view text) {
    // SQLite takes int lengths; texts beyond that are refused, not cut short.
    return text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
               ? -1
               : static_cast<int>(text.size());
}

}  // namespace

namespace {

// SQLite's count of the memory it holds takes a global lock at every
// allocation, which all connections of the process then queue for; nothing
// here reads it. Set before the first connection, when SQLite allows it.
void skip_memory_count_once() {
    // The static initialiser runs once per process, even when threads open connections together.
    // SQLite refuses the call once it is initialised; the result is ignored because the count then
    // merely stays on.
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;
}

}  // namespace

Result<Connection> Connection::open_with(const char* name, int flags) {
    skip_memory_count_once();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name, &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle, which holds the error and must be closed; the
        // error is read first.
        Error error = sqlite_error(db, rc);
        sqlite3_close_v2(db);
        return error;
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
    return open_with(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

namespace {

// A path as a "file:" URI: every byte but the unreserved ones and "/" escaped.
std::string file_uri(const std::filesystem::path& path) {
    std::string uri = "file:";
    for (const unsigned char c : path.native()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri.push_back(static_cast<char>(c));
        } else {
            // A space (0x20) becomes %20 and a question mark (0x3F) %3F; unescaped, the latter
            // would end the path and start the URI's parameters.
            uri += {'%', hex_digit(c >> 4, HexLetters::upper), hex_digit(c, HexLetters::upper)};
        }
    }
    return uri;
}

}  // namespace

Result<Connection> Connection::open_read_only(const std::filesystem::path& path, bool immutable) {
    const std::string uri = file_uri(path) + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
    return open_with(uri.c_str(), SQLITE_OPEN_READONLY);
}

Status Connection::set_busy_timeout(int milliseconds) {
    const int rc = sqlite3_busy_timeout(db_.get(), milliseconds);
    if (rc != SQLITE_OK) return sqlite_error(db_.get(), rc);
    return {};
}

Status Connection::execute_batch(std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    // Stops at the first statement that fails; earlier ones keep their effect unless a surrounding
    // transaction is rolled back.
    const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        Error error{message != nullptr ? message : sqlite3_errstr(rc), sqlite3_extended_errcode(db_.get())};
        sqlite3_free(message);
        return error;
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Compiles the first statement only: with a null tail pointer, text after it goes unreported.
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), length_of(sql), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return sqlite_error(db_.get(), rc);
    }
    // SQL of blanks or comments alone compiles without error to no statement.
    if (stmt == nullptr) return Error{"statement is empty", SQLITE_MISUSE};
    return Statement(db_.get(), stmt);
}

Result<std::string> Connection::query_text(std::string_view sql) {
    auto statement = prepare(sql);
    if (!statement) return statement.error();
    auto step = statement->step();
    if (!step) return step.error();
    if (*step != Statement::Step::row) return Error{"Query returned no rows", SQLITE_DONE};
    // Copied before returning, because the text belongs to the local statement, finalised on
    // leaving. NULL reads as empty.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->stmt_.get(), 0));
    return std::string(text != nullptr ? text : "");
}

Result<std::int64_t> Connection::query_int64(std::string_view sql) {
    auto statement = prepare(sql);
    if (!statement) return statement.error();
    auto step = statement->step();
    if (!step) return step.error();
    if (*step != Statement::Step::row) return Error{"Query returned no rows", SQLITE_DONE};
    return statement->column_int64(0);
}

Status Statement::check_bind(int rc) {
    if (rc != SQLITE_OK) return sqlite_error(db_, rc);
    return {};
}

Status Statement::bind_text(int index, std::string_view text) {
    const int length = length_of(text);
    if (length < 0) return Error{"string or blob too big", SQLITE_TOOBIG};
    // SQLITE_TRANSIENT makes SQLite copy the text now, so the caller's buffer may go before the
    // statement is stepped.
    return check_bind(sqlite3_bind_text(stmt_.get(), index, text.data(), length, SQLITE_TRANSIENT));
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_.get(), index)); }

Status Statement::bind_optional(int index, const std::optional<std::string>& text) {
    return text ? bind_text(index, *text) : bind_null(index);
}

Status Statement::bind_int64(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

Result<Statement::Step> Statement::step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return Step::row;
    if (rc == SQLITE_DONE) return Step::done;
    return sqlite_error(db_, rc);
}

Status Statement::run() {
    for (;;) {
        auto outcome = step();
        if (!outcome) return outcome.error();
        if (*outcome == Step::done) return {};
    }
}

Status Statement::reset() {
    // sqlite3_reset repeats the last step's error, which step() has already returned, so its
    // result is dropped. Clearing the bindings keeps old values out of the next run: a parameter
    // not bound again is NULL.
    sqlite3_reset(stmt_.get());
    return check_bind(sqlite3_clear_bindings(stmt_.get()));
}

Result<TextOrNull> Statement::column_text_or_null(int column) const {
    auto view = column_view_or_null(column);
    if (!view) return view.error();
    if (!*view) return TextOrNull{};
    return TextOrNull{std::string(**view)};
}

Result<std::optional<std::string_view>> Statement::column_view_or_null(int column) const {
    // The type is asked for before the text is fetched, since it is undefined once SQLite has
    // converted a value.
    switch (sqlite3_column_type(stmt_.get(), column)) {
        case SQLITE_NULL:
            return std::optional<std::string_view>{};
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
            // The byte count, asked for after the text, keeps what follows an embedded NUL.
            const int bytes = sqlite3_column_bytes(stmt_.get(), column);
            return std::optional<std::string_view>(
                text != nullptr ? std::string_view(text, static_cast<std::size_t>(bytes)) : std::string_view());
        }
        case SQLITE_INTEGER:
            // An integer in column 2 gives "Invalid column type Integer at index: 2"; columns
            // count from 0, bind indexes from 1.
            return Error{"Invalid column type Integer at index: " + std::to_string(column), SQLITE_MISMATCH};
        case SQLITE_FLOAT:
            return Error{"Invalid column type Real at index: " + std::to_string(column), SQLITE_MISMATCH};
        default:
            return Error{"Invalid column type Blob at index: " + std::to_string(column), SQLITE_MISMATCH};
    }
}

Result<std::string> Statement::column_text(int column) const {
    auto value = column_text_or_null(column);
    if (!value) return value.error();
    if (!value->has_value()) return Error{"Invalid column type Null at index: " + std::to_string(column), SQLITE_MISMATCH};
    return std::move(**value);
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }

Result<Transaction> Transaction::begin(Connection& connection) {
    // A plain BEGIN takes no lock until a statement needs one. It fails inside an open
    // transaction, as SQLite does not nest them.
    if (auto begun = connection.execute_batch("BEGIN"); !begun) return begun.error();
    return Transaction(connection);
}

Result<Transaction> Transaction::begin_immediate(Connection& connection) {
    if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) return begun.error();
    return Transaction(connection);
}

// The source is emptied so that its destructor does not roll back the transaction that the new
// object now holds.
Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }

Transaction::~Transaction() {
    // The result is dropped: a destructor cannot return it, and SQLite may already have rolled
    // back by itself after an error.
    if (connection_ != nullptr) (void)connection_->execute_batch("ROLLBACK");
}

Status Transaction::commit() {
    if (connection_ == nullptr) return Error{"transaction already ended", SQLITE_MISUSE};
    auto done = connection_->execute_batch("COMMIT");
    // A failed COMMIT, for instance on a busy database, keeps the pointer, so the caller can try
    // again or leave the rollback to the destructor.
    if (done) connection_ = nullptr;
    return done;
}

}  // namespace vantrel::catalogue

// A thin RAII layer over SQLite: a connection, a prepared statement and a
// transaction guard. Column reads keep NULL, empty text and non-text values
// apart, because the listing and the start-up checks treat them differently.
// A Connection belongs to the one thread that opened it (no SQLite mutex).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantrel::catalogue {

// The error of the last failed call on `db`, with SQLite's extended code.
Error sqlite_error(sqlite3* db, int rc);

class Statement;

class Connection {
public:
    // Opens `path` read-write, creating it if missing, with URI names allowed
    // and without SQLite's own mutex: the catalogue's one open mode.
    static Result<Connection> open(const std::filesystem::path& path);
    // Opens an existing `path` for reading only; `immutable` promises SQLite
    // that nobody changes the file (a read-only file system), so that it
    // needs no lock or shared-memory file beside it.
    static Result<Connection> open_read_only(const std::filesystem::path& path, bool immutable);

    Status set_busy_timeout(int milliseconds);
    // Runs one or more statements separated by ";" that return no rows.
    Status execute_batch(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // Runs a query and returns column 0 of its first row as text (the row
    // missing is an error). For pragmas such as journal_mode.
    Result<std::string> query_text(std::string_view sql);
    // The same for a 64-bit integer (COUNT(*), the checkpoint's busy flag).
    Result<std::int64_t> query_int64(std::string_view sql);

    // Frees the memory SQLite holds for this connection's pages and sorts.
    void release_memory() { sqlite3_db_release_memory(db_.get()); }

    [[nodiscard]] sqlite3* handle() const { return db_.get(); }

private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    explicit Connection(sqlite3* db) : db_(db) {}
    // Opens `name` (a path or a "file:" URI) with `flags` and extended result codes.
    static Result<Connection> open_with(const char* name, int flags);
    std::unique_ptr<sqlite3, Closer> db_;
};

// A value read from a text column: absent for NULL, text otherwise. Any other
// storage class (integer, real, blob) is an error at read time.
using TextOrNull = std::optional<std::string>;

class Statement {
public:
    enum class Step { row, done };

    Status bind_text(int index, std::string_view text);
    Status bind_null(int index);
    // Binds text, or NULL when `text` is absent.
    Status bind_optional(int index, const std::optional<std::string>& text);
    Status bind_int64(int index, std::int64_t value);
    // Binds the values to ?1, ?2, ... in order: text, optional text (absent
    // binds NULL) or a 64-bit integer. Stops at the first failure.
    template <class... Values>
    Status bind_all(const Values&... values) {
        int index = 0;
        Status bound;
        ((bound = bound ? bind_value(++index, values) : bound), ...);
        return bound;
    }

    Result<Step> step();
    // Steps a statement that returns no rows to its end.
    Status run();
    Status reset();

    // Column reads on the current row.
    Result<TextOrNull> column_text_or_null(int column) const;
    // The same read in place, without a copy: valid until the next step.
    Result<std::optional<std::string_view>> column_view_or_null(int column) const;
    // The text of a column that must hold text (NULL and other storage
    // classes are errors).
    Result<std::string> column_text(int column) const;
    std::int64_t column_int64(int column) const;
    bool column_is_null(int column) const;

private:
    friend class Connection;
    struct Finalizer {
        void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
    };
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Status check_bind(int rc);
    Status bind_value(int index, std::string_view text) { return bind_text(index, text); }
    Status bind_value(int index, const std::string& text) { return bind_text(index, text); }
    Status bind_value(int index, const char* text) { return bind_text(index, text); }
    Status bind_value(int index, const std::optional<std::string>& text) { return bind_optional(index, text); }
    Status bind_value(int index, std::int64_t value) { return bind_int64(index, value); }

    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// BEGIN on creation of a committed-or-rolled-back unit; rolls back on
// destruction unless commit() succeeded.
class Transaction {
public:
    static Result<Transaction> begin(Connection& connection);
    // BEGIN IMMEDIATE: takes the write lock now, so that a writer elsewhere
    // makes the begin fail instead of a later statement.
    static Result<Transaction> begin_immediate(Connection& connection);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Status commit();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
};

}  // namespace vantrel::catalogue

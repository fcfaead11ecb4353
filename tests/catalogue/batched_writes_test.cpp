/*
 * Checks what run_batched_writes leaves in the database and reports per row when a row, the
 * transaction, the commit or the lock fails. The tests pass a write callback and an Outcomes
 * reporter, then compare the surviving rows and the recorded reports. In these cases a row ends
 * with exactly one report, even when it had to be written twice. The fixture gives each test its
 * own database, with one table whose UNIQUE column makes a repeated value fail.
 */
#include "catalogue/batched_writes.h"

#include <gtest/gtest.h>

#include <map>

#include "catalogue/database.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

using testing::TempDir;

struct Outcomes {
    // A vector rather than one string, so that a double report shows: a row reported before a
    // rollback and again after it would read {"ok", "ok"} and fail the comparison.
    std::map<std::size_t, std::vector<std::string>> by_row;  // "ok" or the error text, per report

    // The callback holds this object's address, so the Outcomes must outlive the run that reports
    // to it.
    auto reporter() {
        return [this](std::size_t row, const Status& outcome) {
            by_row[row].push_back(outcome ? "ok" : outcome.error().message);
        };
    }
};

class BatchedWrites : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_conn(dir_ / "uploads.db");
        ASSERT_TRUE(opened.ok());
        db_.emplace(std::move(*opened));
        ASSERT_TRUE(db_->execute_batch("CREATE TABLE t (v TEXT UNIQUE)").ok());
    }

    // Hands back the first error of prepare, bind or run; its text is what the tests expect in the
    // reports.
    Status insert(std::string_view value) {
        auto statement = db_->prepare("INSERT INTO t (v) VALUES (?)");
        if (!statement) return statement.error();
        if (auto bound = statement->bind_text(1, value); !bound) return bound;
        return statement->run();
    }

    std::vector<std::string> values() {
        // Ordered by rowid, so the result also shows the order in which the surviving rows were
        // inserted.
        auto statement = db_->prepare("SELECT v FROM t ORDER BY rowid");
        std::vector<std::string> all;
        while (*statement->step() == Statement::Step::row) all.push_back(*statement->column_text(0));
        return all;
    }

    // Declared before db_, so the connection is destroyed before the directory that holds its
    // file.
    TempDir dir_;
    std::optional<Connection> db_;
};

TEST_F(BatchedWrites, AFailedRowDoesNotUndoTheOthersOfTheTransaction) {
    const std::vector<std::string> rows = {"a", "b", "a", "c"};
    Outcomes outcomes;
    std::vector<bool> inside_transaction;
    run_batched_writes(
        *db_, rows.size(),
        [&](std::size_t i) {
            // SQLite turns autocommit off between BEGIN and the end of the transaction, so 0 means
            // that the callback runs inside one.
            inside_transaction.push_back(sqlite3_get_autocommit(db_->handle()) == 0);
            return insert(rows[i]);
        },
        outcomes.reporter());

    // The length counts too: four entries for four rows mean that no row was tried a second time.
    EXPECT_EQ(inside_transaction, std::vector<bool>(4, true));
    EXPECT_EQ(values(), (std::vector<std::string>{"a", "b", "c"}));
    // Row 2 repeats the "a" of row 0. A constraint failure undoes just its own statement and
    // leaves the transaction open, so row 3 still goes in with it.
    const std::map<std::size_t, std::vector<std::string>> expected = {
        {0, {"ok"}}, {1, {"ok"}}, {2, {"UNIQUE constraint failed: t.v"}}, {3, {"ok"}}};
    EXPECT_EQ(outcomes.by_row, expected);
    EXPECT_NE(sqlite3_get_autocommit(db_->handle()), 0) << "the transaction is over";
}

TEST_F(BatchedWrites, RowsLostWithAnAbandonedTransactionAreWrittenAgainAlone) {
    // Row 2 fails in a way that ends the whole transaction, as an I/O error
    // or a full disk does; rows 0 and 1 are gone with it.
    Outcomes outcomes;
    bool failed_once = false;
    run_batched_writes(
        *db_, 4,
        [&](std::size_t i) -> Status {
            // Only the first try of row 2 fails. A second try would insert v2, so its absence
            // below shows that the failed row is not written again.
            if (i == 2 && !failed_once) {
                failed_once = true;
                (void)db_->execute_batch("ROLLBACK");
                return Error{"disk I/O error", SQLITE_IOERR};
            }
            return insert("v" + std::to_string(i));
        },
        outcomes.reporter());

    // The rollback removed v0 and v1, so finding them here means that they were inserted a second
    // time, ahead of v3.
    EXPECT_EQ(values(), (std::vector<std::string>{"v0", "v1", "v3"}));
    const std::map<std::size_t, std::vector<std::string>> expected = {
        {0, {"ok"}}, {1, {"ok"}}, {2, {"disk I/O error"}}, {3, {"ok"}}};
    EXPECT_EQ(outcomes.by_row, expected);
}

TEST_F(BatchedWrites, AFailedCommitFallsBackToOneStatementPerRow) {
    // A deferred foreign key is checked at COMMIT, so the commit fails.
    ASSERT_TRUE(db_->execute_batch("CREATE TABLE parent (id TEXT PRIMARY KEY);"
                                   "INSERT INTO parent VALUES ('p');"
                                   "CREATE TABLE child (parent_id TEXT REFERENCES parent(id) "
                                   "DEFERRABLE INITIALLY DEFERRED)")
                    .ok());
    // Inside the transaction all four inserts succeed, "missing" included, and only COMMIT fails.
    // Written alone, a row is its own transaction, so the check comes as its statement ends and
    // blames row 2 only.
    const std::vector<std::string> parents = {"p", "p", "missing", "p"};
    Outcomes outcomes;
    run_batched_writes(
        *db_, parents.size(),
        [&](std::size_t i) -> Status {
            auto statement = db_->prepare("INSERT INTO child VALUES (?)");
            if (auto bound = statement->bind_text(1, parents[i]); !bound) return bound;
            return statement->run();
        },
        outcomes.reporter());

    EXPECT_EQ(*db_->query_int64("SELECT COUNT(*) FROM child"), 3);
    const std::map<std::size_t, std::vector<std::string>> expected = {
        {0, {"ok"}}, {1, {"ok"}}, {2, {"FOREIGN KEY constraint failed"}}, {3, {"ok"}}};
    EXPECT_EQ(outcomes.by_row, expected);
}

TEST_F(BatchedWrites, AWriteLockHeldElsewhereMakesEachRowFailOnItsOwn) {
    auto other = Connection::open(dir_ / "uploads.db");
    // With no busy timeout a locked statement fails at once instead of waiting for the other
    // connection.
    ASSERT_TRUE(db_->execute_batch("PRAGMA busy_timeout = 0").ok());
    // Takes the write lock without writing anything, and keeps it until the ROLLBACK at the end.
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE").ok());
    Outcomes outcomes;
    run_batched_writes(*db_, 2, [&](std::size_t i) { return insert("v" + std::to_string(i)); }, outcomes.reporter());
    const std::map<std::size_t, std::vector<std::string>> expected = {{0, {"database is locked"}},
                                                                      {1, {"database is locked"}}};
    EXPECT_EQ(outcomes.by_row, expected);
    ASSERT_TRUE(other->execute_batch("ROLLBACK").ok());
}

}  // namespace
}  // namespace vantrel::catalogue

#include "catalogue/batched_writes.h"

#include <optional>
#include <vector>

namespace vantrel::catalogue {

namespace {

// Writes rows on their own, each its own implicit transaction.
void write_each_alone(const std::vector<std::size_t>& rows, const std::function<Status(std::size_t)>& write,
                      const std::function<void(std::size_t, const Status&)>& report) {
    for (std::size_t row : rows) report(row, write(row));
}

}  // namespace

void run_batched_writes(Connection& connection, std::size_t count, const std::function<Status(std::size_t)>& write,
                        const std::function<void(std::size_t, const Status&)>& report) {
    if (count == 0) return;  // no lock taken for nothing
    // IMMEDIATE takes the write lock up front: when another process holds it,
    // the rows fall back to one statement each, as they would run without a
    // transaction, instead of each failing inside a transaction that holds a
    // read lock in the writer's way.
    std::optional<Transaction> transaction;
    if (auto begun = Transaction::begin_immediate(connection)) transaction.emplace(std::move(*begun));

    std::vector<std::size_t> uncommitted;  // written inside the open transaction
    for (std::size_t row = 0; row < count; ++row) {
        if (!transaction) {
            report(row, write(row));
            continue;
        }
        auto outcome = write(row);
        if (outcome) {
            uncommitted.push_back(row);
            continue;
        }
        // An ordinary failure (a constraint, a type) undoes only its own
        // statement. Some errors make SQLite roll the whole transaction back;
        // the rows written so far are then gone and are written again alone.
        if (sqlite3_get_autocommit(connection.handle()) != 0) {
            transaction.reset();
            write_each_alone(uncommitted, write, report);
            uncommitted.clear();
        }
        report(row, outcome);
    }
    if (!transaction) return;

    if (transaction->commit()) {
        for (std::size_t row : uncommitted) report(row, Status{});
        return;
    }
    transaction.reset();  // rolls back whatever the failed commit left open
    write_each_alone(uncommitted, write, report);
}

}  // namespace vantrel::catalogue

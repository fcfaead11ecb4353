// Runs a list of one-row writes (inserts, deletions) inside one transaction,
// so that a large start-up pass costs one disk sync instead of one per row,
// while each row keeps its own outcome as if it had run alone. Reports every
// row's outcome through a callback; never fails as a whole. The thread that
// owns the connection.
#pragma once

#include <cstddef>
#include <functional>

#include "catalogue/sqlite.h"
#include "common/result.h"

namespace vantrel::catalogue {

// `write(i)` executes row i's statement; `report(i, outcome)` receives row i's
// final outcome exactly once. A failed row is reported at once and the others
// go on. Successes are reported only once they are committed. If SQLite gives
// up the transaction (an I/O error, a full disk) or the commit fails, the rows
// whose writes were lost are written again one by one, each on its own, and
// whatever happens to them then is what gets reported.
void run_batched_writes(Connection& connection, std::size_t count, const std::function<Status(std::size_t)>& write,
                        const std::function<void(std::size_t, const Status&)>& report);

}  // namespace vantrel::catalogue

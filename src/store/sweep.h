// The sweep of the staging area, by one rule: what no waiting item names is
// given up, and so is an item that has waited for its other parts longer
// than the keep time (its staging row and folder go). At a start nothing is
// in flight, so every upload temporary file and every file or folder that no
// staging row names goes at once; while the service runs an upload may be
// writing one, so such a thing goes only once nothing has touched it for the
// keep time, and the sweep runs under the commit lock. The parts of items
// that still wait always stay: each was acknowledged, and the phone will not
// send it again. Nothing goes when the staging table cannot be read. Logs
// what a running sweep removed and never fails.
#pragma once

#include <filesystem>

namespace vantrel::store {

enum class SweepMoment { start, running };

void sweep_staging(const std::filesystem::path& folder, SweepMoment moment);

}  // namespace vantrel::store

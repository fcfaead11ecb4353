// The started service's periodic chores on its housekeeping runner: a look at
// the backup disk every 2 seconds (a loss or a return is logged and shown in
// the window; the folder's lock is let go with the disk and taken again when
// it is back; a loss, a return, a read-only or foreign disk and a disk turning
// low on room are told as notices), the drive's SMART health at the start and
// every hour (a failing drive told once per run), the expiry of waiting parts
// and of kept versions of replaced files every hour, both skipped while the
// disk takes no writes. Start thread.
#pragma once

#include <memory>

#include "service/service_state.h"
#include "store/committer.h"

namespace vantrel::service {

void start_chores(ServiceState& state, const std::shared_ptr<store::Committer>& store);

}  // namespace vantrel::service

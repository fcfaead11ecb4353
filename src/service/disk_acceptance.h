// The window's answer to a disk that is not the backup disk: the person who
// moved the backup to a new disk accepts the disk now at the served folder's
// place. It gets a new id (the only way a running service gives one), is
// prepared as a start prepares a folder, and is served. Refused unless the
// service runs and the disk there is foreign. Runs on the window's worker,
// like the other service commands.
#pragma once

#include "common/result.h"
#include "service/service_state.h"

namespace vantrel::service {

Status accept_backup_disk(ServiceState& state);

}  // namespace vantrel::service

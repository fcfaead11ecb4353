// The upload pipeline's look at the backup disk before it writes: whether the
// folder's disk takes writes now. A refusal is logged, at most once a second,
// with the reason. True without a guard. Any thread.
#pragma once

#include "platform/storage_guard.h"

namespace vantrel::upload {

bool storage_takes_writes(platform::StorageGuard* storage);

}  // namespace vantrel::upload

// The next start after a crash: acts on the journals of commits that the
// crash interrupted. A commit whose parts all reached their final names gets
// its catalogue row; any other has its moves put back. Runs at each start,
// after the catalogue is ready and before the staging area is swept, while
// nothing else touches the folder; logs what it did and never fails.
#pragma once

#include <filesystem>

#include "store/file_ops.h"

namespace vantrel::store {

void finish_interrupted_commits(const std::filesystem::path& folder, const FileOps& ops = system_file_ops());

}  // namespace vantrel::store

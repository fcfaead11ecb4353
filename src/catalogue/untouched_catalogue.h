// Opens the catalogue to read it without changing anything on the disk, for
// the checks a person runs beside the service (`vantrel-server --verify`,
// `--export-sums`): no file is created, no lock or shared-memory file, no
// checkpoint. A catalogue in WAL mode whose "-wal" and "-shm" are both there
// (a service has it open) is read through them, read-only; otherwise it is
// opened as immutable, since a read-only connection would create both files
// beside it. Fails with ENOENT when there is no catalogue. Any thread; the
// connection stays on the thread that opened it.
#pragma once

#include <filesystem>

#include "catalogue/sqlite.h"
#include "common/result.h"

namespace vantrel::catalogue {

Result<Connection> open_untouched(const std::filesystem::path& catalogue);

}  // namespace vantrel::catalogue

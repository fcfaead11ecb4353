// What happens to a stored file found damaged: its bytes are copied, synced,
// to ".damaged/<kind>/<month>/" and kept there for good, while the file
// itself stays in place, listed and downloadable; and, once the person
// chooses it, the item leaves the catalogue so that the phone sends it
// again. Under the commit lock, so that no commit moves the item's files
// meanwhile. Failures are result values; nothing is removed before its copy
// is durable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "catalogue/sqlite.h"
#include "common/result.h"
#include "store/file_ops.h"

namespace vantrel::store {

// The prefix of a copy being written; such a file is a crash's leftover.
inline constexpr std::string_view unfinished_copy_prefix = ".copying-";

// Copies the stored file at `place` (below `folder`, never through a link)
// into the damaged area under its own name ("-2", "-3"... before the
// extension when that is taken: a copy is never written over), syncs the
// copy and its folders, and returns the copy's place.
Result<std::string> keep_damaged_copy(const FileOps& ops, const std::filesystem::path& folder, std::string_view place);

// Removes copies that a crash left unfinished; returns how many went.
std::size_t clear_unfinished_copies(const std::filesystem::path& folder);

// The person chose to have the phone send item `id` again. Its damaged files
// (each with a durable copy in the damaged area) go, its whole files are
// kept as earlier versions, then its row leaves the catalogue, so the phone
// finds the item missing and sends it whole. Fails, changing nothing, when a
// damaged file of the item has no kept copy.
Status resend_damaged_item(const FileOps& ops, const std::filesystem::path& folder,
                           catalogue::Connection& connection, std::string_view id, std::int64_t now_seconds);

}  // namespace vantrel::store

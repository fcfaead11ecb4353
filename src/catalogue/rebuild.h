// Rebuild of the catalogue from the stored files: sets the old catalogue
// aside as "uploads.db.corrupt.<seconds>", creates a new one and records one
// row per file stem found under "origin". Each row takes the Id, kind, date
// and video time the phone gave its item from the first record that vouches
// for one of its files by their size and SHA-256: the rows still readable in
// the catalogue set aside, the note on the file, the newest usable snapshot
// (recorded_items.h, catalogue_snapshots.h); otherwise its stem, the kind
// its files show and its original's time. Every file hashed gets its
// `file_hashes` row. The month folders are listed on a thread of their own,
// the items' files read on a few, and the originals' times read on another
// while the rows are written. The old catalogue's write-ahead
// log and index move with it ("uploads.db.corrupt.<seconds>-wal", "-shm"),
// or stay in place when it cannot be moved. Returns false only when the new
// catalogue cannot be created or opened. Start thread only.
#pragma once

#include <filesystem>

#include "catalogue/stored_file_listing.h"

namespace vantrel::catalogue {

bool rebuild_from_filesystem(const std::filesystem::path& catalogue, const std::filesystem::path& folder);
// The same, from the stored files as `listings` shows them.
bool rebuild_from_filesystem(const std::filesystem::path& catalogue, StoredFileListings& listings);

}  // namespace vantrel::catalogue

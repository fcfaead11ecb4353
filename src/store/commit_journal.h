// The journal of a commit in progress: what a complete item is about to move
// and the catalogue row it will get, with the item's earlier files that the
// new row no longer names, written durably into the item's staging
// folder before the first move and deleted once the row is written. A start
// after a crash reads it to finish the commit or undo its moves. Any thread;
// failures are result values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "store/file_ops.h"
#include "store/staged_part.h"

namespace vantrel::store {

struct JournalMove {
    PartKind kind = PartKind::Image;
    std::string staged_name;  // in the item's staging folder
    std::string final_name;   // in the kind's month folder
    // The destination held the item's own older file, which the move swaps
    // into the staging folder; `inode` (the staged file's) then tells whether
    // the swap happened, since both names exist before and after it.
    bool replacing = false;
    std::uint64_t inode = 0;
};

// A stored file that the item's earlier catalogue row names and its new row
// will not (the item came again under another name, or in another month):
// once the new row is written it goes to the versions area, so that no file
// is left in a month folder that no row names.
struct JournalSuperseded {
    PartKind kind = PartKind::Image;
    std::string subdir;  // its month folder; empty for the kind's folder itself
    std::string name;
};

struct CommitJournal {
    std::string id;
    std::string origin_type;
    std::optional<std::string> video_time;
    std::optional<std::string> file_date;
    std::string subdir;
    std::vector<JournalMove> moves;  // image, video, preview order
    std::vector<JournalSuperseded> superseded;
};

// The journal's name in an item's staging folder. Staged names always begin
// with a part tag and "_", so no part can take it.
inline constexpr std::string_view journal_file_name = "commit";

// Writes the journal under its own name and syncs its data and the folder at
// once; success means both are durable. No move may start before that, so a
// journal that a power cut left torn or empty stands for a commit that moved
// nothing. A journal already there (an earlier commit not yet settled) is
// never written over: an error with code EEXIST. A failed write removes what
// it wrote.
Status write_journal(const FileOps& ops, const std::filesystem::path& item_dir, const CommitJournal& journal);

// The journal in `item_dir`; an error when there is none or it cannot be read.
Result<CommitJournal> read_journal(const std::filesystem::path& item_dir);

// The journal's text and back; exposed for tests.
std::string journal_text(const CommitJournal& journal);
Result<CommitJournal> parse_journal(std::string_view text);

}  // namespace vantrel::store

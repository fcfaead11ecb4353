/*
 * Turns a commit journal into lines of text and back, and stores it in an item's staging folder.
 * Each line is a key and its words; strings are hex words, and a closing "end" line marks the text
 * as whole. Writing refuses to replace an existing journal, then writes, syncs and closes the new
 * one, and any failure on that way removes it. Reading yields a journal only if every line up to
 * "end" parses and the id, the subdir and at least one move are there.
 */
#include "store/commit_journal.h"

#include <cerrno>
#include <charconv>
#include <sstream>

#include "common/file_io.h"
#include "common/hex.h"

namespace vantrel::store {

namespace {

namespace fs = std::filesystem;

// Compared as a whole line when parsing, so a changed text here makes journals already on disk
// unreadable.
constexpr std::string_view first_line = "vantrel-commit 1";
// Cannot be mistaken for a value, since hex words begin with "x".
constexpr std::string_view absent_value = "-";

// Values are written as hex, so that any bytes of an id or a name survive
// and no value can break the line structure.
std::string hex(std::string_view bytes) { return "x" + hex_encode(bytes); }

// Absent and empty stay distinct: no value gives "-", an empty string gives "x".
std::string optional_hex(const std::optional<std::string>& value) {
    return value ? hex(*value) : std::string(absent_value);
}

// The "x" keeps an empty value visible as a word, so the words after it do not shift. A word
// missing from the line is read as empty text and fails here.
std::optional<std::string> unhex(std::string_view text) {
    if (!text.starts_with('x')) return std::nullopt;
    return hex_decode(text.substr(1));
}

// `value` is absent when written as "-"; nullopt-of-optional marks bad text.
std::optional<std::optional<std::string>> optional_unhex(std::string_view text) {
    if (text == absent_value) return std::optional<std::string>{};
    auto value = unhex(text);
    if (!value) return std::nullopt;
    return std::optional<std::string>(std::move(*value));
}

// A kind left out of this list would be written by journal_text but refused on reading.
std::optional<PartKind> kind_of_tag(std::string_view tag) {
    for (const PartKind kind : {PartKind::Image, PartKind::Video, PartKind::Compressed}) {
        if (tag_of(kind) == tag) return kind;
    }
    return std::nullopt;
}

// A name that stands for one entry of a folder, not a path.
bool is_single_name(std::string_view name) {
    // Empty text passes, as a superseded file's subdir may be empty; its name is tested for that
    // separately.
    return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Error malformed(std::string_view what) { return Error{"malformed commit journal: " + std::string(what)}; }

}  // namespace

std::string journal_text(const CommitJournal& journal) {
    std::string text(first_line);
    text += "\nid " + hex(journal.id);
    text += "\norigin_type " + hex(journal.origin_type);
    text += "\nvideo_time " + optional_hex(journal.video_time);
    text += "\nfile_date " + optional_hex(journal.file_date);
    text += "\nsubdir " + hex(journal.subdir);
    // Staged name "a", final name "b", replacing, inode 42 ends as "x61 x62 1 42" after the tag.
    // The order of the moves survives the round trip.
    for (const auto& move : journal.moves) {
        text += "\nmove ";
        text += tag_of(move.kind);
        text += ' ' + hex(move.staged_name) + ' ' + hex(move.final_name);
        text += move.replacing ? " 1 " : " 0 ";
        text += std::to_string(move.inode);
    }
    for (const auto& file : journal.superseded) {
        text += "\nsuperseded ";
        text += tag_of(file.kind);
        text += ' ' + hex(file.subdir) + ' ' + hex(file.name);
    }
    text += "\nend\n";
    return text;
}

Result<CommitJournal> parse_journal(std::string_view text) {
    std::istringstream lines{std::string(text)};
    std::string line;
    if (!std::getline(lines, line) || line != first_line) return malformed("unknown first line");
    CommitJournal journal;
    // A cut can leave a line that still parses, such as inode 42 from 4217; only the missing "end"
    // then shows that the text is incomplete.
    bool ended = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "end") {
            ended = true;
            break;
        }
        if (key == "move") {
            std::string tag, staged, final_name, replacing, inode;
            words >> tag >> staged >> final_name >> replacing >> inode;
            JournalMove move;
            const auto kind = kind_of_tag(tag);
            auto staged_value = unhex(staged);
            auto final_value = unhex(final_name);
            // Parsing must stop exactly here, so "12x" is refused. Empty text needs its own test
            // below, because its start is already its end.
            const char* inode_end = inode.data() + inode.size();
            if (!kind || !staged_value || !final_value || (replacing != "0" && replacing != "1") || inode.empty() ||
                std::from_chars(inode.data(), inode_end, move.inode).ptr != inode_end) {
                return malformed("move line");
            }
            move.kind = *kind;
            move.staged_name = std::move(*staged_value);
            move.final_name = std::move(*final_value);
            move.replacing = replacing == "1";
            journal.moves.push_back(std::move(move));
            continue;
        }
        if (key == "superseded") {
            std::string tag, subdir, name;
            words >> tag >> subdir >> name;
            const auto kind = kind_of_tag(tag);
            auto subdir_value = unhex(subdir);
            auto name_value = unhex(name);
            // One name in one month folder (or in none), as the commit wrote it.
            if (!kind || !subdir_value || !name_value || name_value->empty() || !is_single_name(*name_value) ||
                !is_single_name(*subdir_value)) {
                return malformed("superseded line");
            }
            journal.superseded.push_back({*kind, std::move(*subdir_value), std::move(*name_value)});
            continue;
        }
        // The remaining keys take one word, and "-" is accepted only for the two optional ones.
        std::string value;
        words >> value;
        if (key == "video_time" || key == "file_date") {
            auto parsed = optional_unhex(value);
            if (!parsed) return malformed(key);
            (key == "video_time" ? journal.video_time : journal.file_date) = std::move(*parsed);
            continue;
        }
        auto parsed = unhex(value);
        if (!parsed) return malformed(key);
        if (key == "id") {
            journal.id = std::move(*parsed);
        } else if (key == "origin_type") {
            journal.origin_type = std::move(*parsed);
        } else if (key == "subdir") {
            journal.subdir = std::move(*parsed);
        } else {
            // Unknown keys are refused, not skipped, so a journal is never acted on with part of
            // it ignored.
            return malformed("unknown key " + key);
        }
    }
    // No move starts before the journal is durable, so a journal without its
    // end was cut off by a crash before its commit moved anything.
    if (!ended || journal.id.empty() || journal.subdir.empty() || journal.moves.empty()) return malformed("incomplete");
    return journal;
}

Status write_journal(const FileOps& ops, const fs::path& item_dir, const CommitJournal& journal) {
    const fs::path path = item_dir / std::string(journal_file_name);
    std::error_code ec;
    // Looks at the entry itself, so even a dangling symlink counts as present, and so does a
    // lookup that fails for another reason than absence.
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
        return Error{"an earlier commit of the item is not settled yet", EEXIST};
    }
    auto file = ops.create(path);
    if (!file) return file.error();
    const int fd = file->get();
    Status written = ops.write_all(fd, journal_text(journal));
    // The data and the name protect nothing without each other, so their
    // syncs need no order between them.
    if (written) {
        // Needs the descriptor still open, hence the close only afterwards.
        written = sync_together({[&] { return ops.sync_data(fd); }, [&] { return ops.sync_directory(item_dir); }});
    }
    if (written) written = file->close();
    // Reached only once this call's own create succeeded, so an earlier journal refused above
    // stays. The removal's result is dropped to report the first failure.
    if (!written) (void)ops.remove(path);
    return written;
}

Result<CommitJournal> read_journal(const fs::path& item_dir) {
    auto text = read_file(item_dir / std::string(journal_file_name));
    // Only a failed read gets this context; bad content returns the parser's own error.
    if (!text) return text.error().with_context("cannot read the commit journal");
    return parse_journal(*text);
}

}  // namespace vantrel::store

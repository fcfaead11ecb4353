// The checks a person runs on a backup folder from the terminal, beside the
// service and without its folder lock: `vantrel-server --verify [FOLDER]`
// reads every stored file back and compares it with its recorded SHA-256
// (store::run_verify_pass in read-only mode: nothing is written, no baseline
// row, no progress, no mark); `--export-sums [FOLDER]` prints the recorded
// hashes in the text format `sha256sum -c` reads. Without FOLDER, the folder
// the background service remembers. The catalogue is opened untouched
// (catalogue::open_untouched). Main thread.
#pragma once

#include <optional>
#include <string>

namespace vantrel::headless {

// Exit status of --verify: every file read and whole (files stored before
// hashes were kept and read here for the first time count as whole).
inline constexpr int verify_whole_status = 0;
// The folder, its catalogue or a file could not be read, or the disk left.
inline constexpr int verify_error_status = 1;
// Damaged files found, or so many that the pass braked.
inline constexpr int verify_damaged_status = 3;

int run_verify(const std::optional<std::string>& folder);
// 0, or 1 when the folder or its catalogue cannot be read.
int run_export_sums(const std::optional<std::string>& folder);

// One line of `sha256sum` text: "<hash>  <name>", where a name holding a
// backslash or a line break is escaped ("\\", "\n") and the line starts
// with a backslash.
std::string sha256sum_line(std::string_view sha256, std::string_view name);

}  // namespace vantrel::headless

/*
 * Runs the two terminal checks, which both begin with folder_to_check and open_catalogue and stop
 * at the first that fails. The export then walks the recorded hashes and writes the lines to
 * stdout, with messages on stderr so that the list can be piped. The verification hands the folder
 * and catalogue to store::run_verify_pass, reports progress through a callback while it runs, and
 * turns the outcome into an exit status afterwards.
 */
#include "headless/verify_command.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "catalogue/file_hashes.h"
#include "catalogue/layout.h"
#include "catalogue/untouched_catalogue.h"
#include "platform/config_file.h"
#include "platform/open_beneath.h"
#include "service/remembered_settings.h"
#include "store/verifier.h"

namespace vantrel::headless {

namespace {

namespace fs = std::filesystem;

// The folder asked for, or the background service's; an error text when
// there is none or it is no folder.
Result<fs::path> folder_to_check(const std::optional<std::string>& given) {
    fs::path folder;
    if (given) {
        folder = *given;
    } else {
        // Reached only without an argument, so a folder named outright works even when the
        // settings cannot be read.
        const auto file = service::settings_path(platform::config_home());
        auto settings = service::read_settings(file);
        if (!settings) return Error{"the settings cannot be read: " + settings.error().message};
        // Both the settings and the folder within them may be absent; either case gives the same
        // message.
        if (!*settings || !(*settings)->folder) {
            return Error{fmt::format("no folder given, and {} remembers none", file.string())};
        }
        folder = *(*settings)->folder;
    }
    // With the error code, a path that cannot be examined is refused as "not a folder" instead of
    // throwing.
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return Error{fmt::format("not a folder: {}", folder.string())};
    return folder;
}

Result<catalogue::Connection> open_catalogue(const fs::path& folder) {
    auto connection = catalogue::open_untouched(catalogue::catalogue_path(folder));
    if (!connection) return connection.error().with_context("the catalogue cannot be read");
    return connection;
}

// Stored files only: not staging, and the file still there.
bool is_stored_file(const fs::path& folder, std::string_view place) {
    // The prefixes are tested first, so a place elsewhere is turned down without touching the
    // disk.
    if (!place.starts_with("origin/") && !place.starts_with("compressed/") && !place.starts_with(".replaced/")) {
        return false;
    }
    // Opening the file is the test itself: a row whose file is gone or cannot be opened beneath
    // the folder does not count as stored.
    return platform::open_file_beneath(folder, platform::names_of_path(place)).ok();
}

}  // namespace

// Most names pass through unchanged. The leading backslash tells sha256sum to undo the escapes, so
// it appears only when the name has some: a\b is written as a\\b on a line that starts with a
// backslash.
std::string sha256sum_line(std::string_view sha256, std::string_view name) {
    if (name.find_first_of("\\\n") == std::string_view::npos) return fmt::format("{}  {}\n", sha256, name);
    std::string escaped;
    for (const char c : name) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return fmt::format("\\{}  {}\n", sha256, escaped);
}

// The names printed are relative to the backup folder, so `sha256sum -c` has to run from inside
// it.
int run_export_sums(const std::optional<std::string>& given) {
    auto folder = folder_to_check(given);
    if (!folder) {
        fmt::print(stderr, "{}\n", folder.error().message);
        return 1;
    }
    auto connection = open_catalogue(*folder);
    if (!connection) {
        fmt::print(stderr, "{}\n", connection.error().message);
        return 1;
    }
    auto rows = catalogue::list_file_hashes(*connection);
    if (!rows) {
        fmt::print(stderr, "the hashes cannot be read: {}\n", rows.error().message);
        return 1;
    }
    std::size_t left_out = 0;
    for (const auto& row : *rows) {
        if (!is_stored_file(*folder, row.place)) {
            // Rows left out are counted for the closing message but do not change the exit status.
            ++left_out;
            continue;
        }
        std::fputs(sha256sum_line(row.sha256, row.place).c_str(), stdout);
    }
    if (left_out > 0) fmt::print(stderr, "{} hashes left out: their files are not stored files\n", left_out);
    // Output may still sit in the buffer here; a flush that fails, as on a full disk, turns the
    // status into 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_verify(const std::optional<std::string>& given) {
    auto folder = folder_to_check(given);
    if (!folder) {
        fmt::print(stderr, "{}\n", folder.error().message);
        return verify_error_status;
    }
    auto connection = open_catalogue(*folder);
    if (!connection) {
        fmt::print(stderr, "{}\n", connection.error().message);
        return verify_error_status;
    }
    fmt::print("verifying {}\n", folder->string());
    // The pass can take long, and a piped stdout would otherwise hold this line back in its
    // buffer.
    std::fflush(stdout);

    auto last_print = std::chrono::steady_clock::now();
    store::VerifyOptions options;
    options.read_only = true;
    options.go_past_unread = true;
    // Captures last_print by reference, which holds because the pass is run within this function.
    // Progress appears at most every two seconds, except that the last file, where position equals
    // total, always prints.
    options.on_file = [&](const store::FileDone& done) {
        const auto now = std::chrono::steady_clock::now();
        if (done.position == done.total || now - last_print >= std::chrono::seconds(2)) {
            fmt::print("read {} of {} files\n", done.position, done.total);
            std::fflush(stdout);
            last_print = now;
        }
        // Outside the time limit above, so that no unread file goes unnamed between two progress
        // lines.
        if (done.verdict == store::FileVerdict::no_verdict) {
            fmt::print("NOT READ {}: {}\n", done.place, store::describe(done.reason));
        }
    };
    auto outcome = store::run_verify_pass(*folder, *connection, options);
    if (!outcome) {
        fmt::print(stderr, "the verification failed: {}\n", outcome.error().message);
        return verify_error_status;
    }
    const auto& pass = outcome->pass;
    for (const auto& damaged : pass.damaged) {
        fmt::print("DAMAGED {}{}: recorded {}, read {}\n", damaged.place,
                   damaged.item_id ? " (item " + *damaged.item_id + ")" : "", damaged.expected, damaged.found);
    }
    for (const auto& skipped : outcome->skipped) {
        // The callback has already named the unread files; this adds the detail where there is
        // one.
        if (!skipped.detail.empty()) fmt::print("  {}: {}\n", skipped.place, skipped.detail);
    }
    fmt::print("{} files read: {} verified, {} baseline (never verified before), {} damaged, {} not read\n",
               pass.files_read, pass.verified, pass.baselined, pass.damaged.size(), outcome->skipped.size());
    if (pass.braked) {
        fmt::print("Many files do not match their recorded hashes ({} of {} read). This may mean a failing disk, "
                   "a cable, or a fault of Vantrel. Nothing was changed.\n",
                   pass.damaged.size(), pass.files_read);
    }
    // Damage is tested before an early stop and before skipped files, so a pass with one damaged
    // and five unread files returns 3, not 1.
    if (!pass.damaged.empty()) return verify_damaged_status;
    if (!outcome->finished) {
        fmt::print(stderr, "the verification stopped: {} ({})\n", store::describe(outcome->paused),
                   outcome->pause_detail);
        return verify_error_status;
    }
    // A finished pass without damage is whole only if nothing was skipped: 99 files verified and
    // one unread give status 1. Baselined files do not count against it.
    return outcome->skipped.empty() ? verify_whole_status : verify_error_status;
}

}  // namespace vantrel::headless

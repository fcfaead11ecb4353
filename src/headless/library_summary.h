// The lines that the headless server prints about the library it serves:
// its figures once they are counted, then a one-line summary of the items
// committed, at most once per interval so that a busy backup does not flood
// the terminal. Pure text; the caller prints. One thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "catalogue/library_figures.h"

namespace vantrel::headless {

// "1.5 GB": bytes in units of 1024 with one decimal; below 1 KB, "512 B".
std::string byte_size_text(std::uint64_t bytes);

// "library: 1234 items (1000 photos, 200 videos, 30 live photos, 4 other),
// 38.6 GB, last backup 2026-12-15 09:00:00 UTC", or "library: empty".
std::string library_line(const catalogue::LibraryFigures& figures);

// Watches the figures and says what to print: the library's line when they
// first appear, then a summary of the commits since the last line.
class LibraryReport {
public:
    using Clock = std::chrono::steady_clock;

    explicit LibraryReport(Clock::duration interval) : interval_(interval) {}

    // The library's line the first time there are figures; after that a line
    // when items were committed since the last line and the interval has
    // passed since it; otherwise nothing. Commits that come too soon are
    // counted into the next line.
    std::optional<std::string> poll(const std::optional<catalogue::LibraryFigures>& figures, Clock::time_point now);

private:
    Clock::duration interval_;
    std::optional<std::uint64_t> shown_revision_;  // absent until the first line
    std::optional<Clock::time_point> last_line_;
};

}  // namespace vantrel::headless

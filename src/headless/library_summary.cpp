/*
 * Turns the library's figures into the text the server prints. LibraryReport::poll decides by
 * revision and time whether a line is due, and each line it returns holds library_line's text,
 * which in turn takes its size from byte_size_text. The revision and time kept between polls make
 * the result depend on the order of calls.
 */
#include "headless/library_summary.h"

#include <fmt/format.h>

#include "common/utc_time.h"

namespace vantrel::headless {

namespace {

std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", count, count == 1 ? one : many);
}

}  // namespace

std::string byte_size_text(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1024.0;
    // The loop stops at PB, so larger counts simply grow there. 1048576 bytes start as 1024.0 KB
    // and leave as "1.0 MB".
    std::size_t unit = 0;
    // 1023.96 KB would print as "1024.0 KB": that is already the next unit.
    while (value >= 1023.95 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string library_line(const catalogue::LibraryFigures& figures) {
    if (figures.items == 0) return "library: empty";
    // The parenthesis stays open so that a count of other items can still join the list.
    std::string line = fmt::format("library: {} ({}, {}, {}", plural(figures.items, "item", "items"),
                                   plural(figures.photos, "photo", "photos"), plural(figures.videos, "video", "videos"),
                                   plural(figures.live_photos, "live photo", "live photos"));
    if (figures.other_items > 0) line += fmt::format(", {} other", figures.other_items);
    line += fmt::format("), {}", byte_size_text(figures.total_bytes));
    if (figures.newest_at) line += ", last backup " + format_utc_time(*figures.newest_at, readable_utc_layout);
    return line;
}

std::optional<std::string> LibraryReport::poll(const std::optional<catalogue::LibraryFigures>& figures,
                                               Clock::time_point now) {
    if (!figures) return std::nullopt;
    if (!shown_revision_) {
        // last_line_ stays unset here, so the first commit after this line is reported without
        // waiting for the interval.
        shown_revision_ = figures->revision;
        return library_line(*figures);
    }
    if (figures->revision == *shown_revision_) return std::nullopt;
    // Returning before shown_revision_ moves keeps the held-back commits in the next difference:
    // shown 10, 12 too soon, then 15 gives "backed up 5 items".
    if (last_line_ && now - *last_line_ < interval_) return std::nullopt;
    // Every commit moves the revision by one.
    const std::uint64_t committed = figures->revision - *shown_revision_;
    shown_revision_ = figures->revision;
    last_line_ = now;
    std::string line = fmt::format("backed up {}", plural(committed, "item", "items"));
    if (!figures->newest.empty()) line += fmt::format(" (latest {})", figures->newest.front().id);
    return line + "; " + library_line(*figures);
}

}  // namespace vantrel::headless

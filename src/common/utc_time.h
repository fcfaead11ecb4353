// Writes and reads a UTC time in a fixed layout. Independent of the locale
// (the window sets one), so English names read the same everywhere. Pure;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// `text` read by `layout`, as seconds since 1970 UTC. The layout's fields:
// "%Y" four digits, "%m" "%d" "%H" "%M" "%S" two digits each (month 1-12,
// day 1-31, hour 0-23, minute 0-59, second 0-60), "%b" an English month
// abbreviation ("Jan"), "%a" three letters of a weekday (not checked against
// the date); any other character stands for itself. nullopt when `text`
// does not match the layout whole or a field is out of range.
std::optional<std::int64_t> parse_utc_time(std::string_view text, std::string_view layout);

// `seconds` since 1970 UTC written by `layout`, in the fields above ("%a"
// the weekday's English abbreviation, "%Y" at least four digits).
std::string format_utc_time(std::int64_t seconds, std::string_view layout);

// The layout of times that people read in log lines and the terminal.
inline constexpr std::string_view readable_utc_layout = "%Y-%m-%d %H:%M:%S UTC";

}  // namespace vantrel

/*
 * Walks a layout character by character, writing a std::tm out as text or filling one from text,
 * while gmtime_r and timegm convert to and from seconds in UTC. Both directions share the table of
 * month names, whose order follows the numbering of std::tm. put_field and take_field each handle
 * the one letter after a "%", and must know the same letters for written text to be readable
 * again. Reading takes the text from the front and fails at the first mismatch.
 */
#include "common/utc_time.h"

#include <array>
#include <ctime>

#include <fmt/format.h>

namespace vantrel {

namespace {

constexpr std::array<std::string_view, 12> month_abbreviations = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> weekday_abbreviations = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Takes `width` decimal digits from the front of `text`.
std::optional<int> take_number(std::string_view& text, std::size_t width) {
    // The view is shortened only on success. Signs and spaces are refused: "07" gives 7, "+7"
    // gives nothing.
    if (text.size() < width) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    text.remove_prefix(width);
    return value;
}

std::optional<int> take_month_abbreviation(std::string_view& text) {
    for (std::size_t month = 0; month < month_abbreviations.size(); ++month) {
        // The match is case-sensitive: "Mar" gives 3, "mar" gives nothing.
        if (text.starts_with(month_abbreviations[month])) {
            text.remove_prefix(3);
            return static_cast<int>(month) + 1;
        }
    }
    return std::nullopt;
}

// Reads one field into `parts`; false when the text does not hold it.
bool take_field(char field, std::string_view& text, std::tm& parts) {
    // The weekday is checked for its form only and not stored, so it has no effect on the result.
    if (field == 'a') {
        if (text.size() < 3 || !is_ascii_letter(text[0]) || !is_ascii_letter(text[1]) || !is_ascii_letter(text[2])) {
            return false;
        }
        text.remove_prefix(3);
        return true;
    }
    struct Field {
        char name;
        std::size_t width;
        int lowest;
        int highest;
        int std::tm::*member;
        int offset;  // what std::tm counts from
    };
    // The limits apply to the number as written, before offset is taken off: "2024" is stored as
    // 124 and month "03" as 2. The width of 'b' is not used, because its name is matched against
    // the table.
    static constexpr Field fields[] = {
        {'Y', 4, 0, 9999, &std::tm::tm_year, 1900}, {'m', 2, 1, 12, &std::tm::tm_mon, 1},
        {'b', 0, 1, 12, &std::tm::tm_mon, 1},        {'d', 2, 1, 31, &std::tm::tm_mday, 0},
        {'H', 2, 0, 23, &std::tm::tm_hour, 0},       {'M', 2, 0, 59, &std::tm::tm_min, 0},
        {'S', 2, 0, 60, &std::tm::tm_sec, 0},
    };
    for (const Field& known : fields) {
        if (known.name != field) continue;
        const auto value = field == 'b' ? take_month_abbreviation(text) : take_number(text, known.width);
        if (!value || *value < known.lowest || *value > known.highest) return false;
        parts.*known.member = *value - known.offset;
        return true;
    }
    return false;  // a field the layout language does not know
}

// Writes one field of `parts`; an unknown field is written as it stands.
void put_field(char field, const std::tm& parts, std::string& text) {
    switch (field) {
        case 'Y': fmt::format_to(std::back_inserter(text), "{:04}", parts.tm_year + 1900); return;
        case 'm': fmt::format_to(std::back_inserter(text), "{:02}", parts.tm_mon + 1); return;
        case 'd': fmt::format_to(std::back_inserter(text), "{:02}", parts.tm_mday); return;
        case 'H': fmt::format_to(std::back_inserter(text), "{:02}", parts.tm_hour); return;
        case 'M': fmt::format_to(std::back_inserter(text), "{:02}", parts.tm_min); return;
        case 'S': fmt::format_to(std::back_inserter(text), "{:02}", parts.tm_sec); return;
        // The tables are indexed without a check, so tm_mon must be 0 to 11 and tm_wday 0 to 6.
        case 'b': text += month_abbreviations[static_cast<std::size_t>(parts.tm_mon)]; return;
        case 'a': text += weekday_abbreviations[static_cast<std::size_t>(parts.tm_wday)]; return;
        default: text += '%'; text += field; return;
    }
}

}  // namespace

std::string format_utc_time(std::int64_t seconds, std::string_view layout) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    std::string text;
    for (std::size_t i = 0; i < layout.size(); ++i) {
        // A "%" at the very end of the layout has no field letter and is written as itself;
        // parse_utc_time expects it in the same way.
        if (layout[i] == '%' && i + 1 < layout.size()) {
            put_field(layout[++i], parts, text);
        } else {
            text += layout[i];
        }
    }
    return text;
}

std::optional<std::int64_t> parse_utc_time(std::string_view text, std::string_view layout) {
    std::tm parts{};
    // A zeroed std::tm means day 0, which timegm would turn into the last day of the month before.
    // With 1, "2024-03" read by "%Y-%m" is the first of March.
    parts.tm_mday = 1;
    for (std::size_t i = 0; i < layout.size(); ++i) {
        if (layout[i] == '%' && i + 1 < layout.size()) {
            if (!take_field(layout[++i], text, parts)) return std::nullopt;
            continue;
        }
        if (text.empty() || text.front() != layout[i]) return std::nullopt;
        text.remove_prefix(1);
    }
    if (!text.empty()) return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&parts));
}

}  // namespace vantrel

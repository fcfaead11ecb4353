/*
 * Builds the paths inside the backup folder, picks an item's month directory and recognises side
 * files, all without touching the disk. For the month, date_subdir parses the date text, falls
 * back to the caller's clock value and hands the seconds to year_month_of.
 */
#include "catalogue/layout.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

namespace vantrel::catalogue {

std::filesystem::path catalogue_path(const std::filesystem::path& folder) {
    return folder / std::string(catalogue_file_name);
}

std::filesystem::path origin_dir(const std::filesystem::path& folder) { return folder / std::string(origin_dir_name); }

std::filesystem::path compressed_dir(const std::filesystem::path& folder) {
    return folder / std::string(compressed_dir_name);
}

std::filesystem::path staging_dir(const std::filesystem::path& folder) {
    return folder / std::string(staging_dir_name);
}

std::filesystem::path replaced_dir(const std::filesystem::path& folder) {
    return folder / std::string(replaced_dir_name);
}

std::optional<std::int64_t> parse_signed_seconds(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches both an empty text and a lone sign.
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so that the minimum value parses too.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. For a value of
        // -922337203685477580 the digit 8 still fits and gives exactly INT64_MIN, while 9 is
        // refused.
        if (value < (INT64_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so "9223372036854775808" without a minus is
        // refused.
        if (value == INT64_MIN) return std::nullopt;
        value = -value;
    }
    return value;
}

std::string year_month_of(std::int64_t seconds) {
    // Days to civil date with eras of 400 years (146097 days); seconds >= 0.
    const std::int64_t days = seconds / 86400 + 719468;
    // Years are counted from 1 March, which puts the leap day last. For 0 seconds: days 719468,
    // era 4, day_of_era 135080, year_of_era 369, day_of_year 306, month_index 10, hence "1970-01".
    const std::int64_t era = days / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    // Takes out the leap days before dividing by 365. The last term matters only on day 146096,
    // which would otherwise fall into year 400 instead of 399.
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;  // March = 0
    const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    // January and February close a March-based year, so their calendar year is one higher.
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}", year, month);
}

std::string date_subdir(const std::optional<std::string>& file_date, std::int64_t now_seconds) {
    std::optional<std::int64_t> seconds;
    if (file_date) seconds = parse_signed_seconds(*file_date);
    // Keeps year_month_of's precondition, provided that `now_seconds` is not negative;
    // now_unix_seconds clamps to 0 for this.
    if (!seconds || *seconds < 0) seconds = now_seconds;
    return year_month_of(*seconds);
}

std::int64_t now_unix_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

namespace {

// Only `name` is folded, so `lower_word` must already be in lower case.
bool equals_ascii_case_insensitive(std::string_view name, std::string_view lower_word) {
    if (name.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

}  // namespace

bool is_skip_file(std::string_view name) {
    if (name.size() >= 2 && name.starts_with("._")) return true;
    if (equals_ascii_case_insensitive(name, "desktop.ini")) return true;
    return equals_ascii_case_insensitive(name, "thumbs.db");
}

}  // namespace vantrel::catalogue

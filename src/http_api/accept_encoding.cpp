/*
 * Decides from the Accept-Encoding values whether a gzip body may be sent. accepts_gzip cuts the
 * list at its commas and weight_above_zero goes through what follows each coding's semicolon, both
 * using trim and equals_ignoring_case to disregard blanks and letter case. The pieces are views
 * into the caller's text, so nothing is copied.
 */
#include "http_api/accept_encoding.h"

#include <optional>

namespace vantrel::http_api {

namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Folds ASCII letters only, whatever the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Whether a coding's parameters leave it acceptable: only a weight of zero
// ("q=0", "q=0.000") refuses it.
bool weight_above_zero(std::string_view parameters) {
    while (!parameters.empty()) {
        const auto end = parameters.find(';');
        const std::string_view parameter = trim(parameters.substr(0, end));
        // The last parameter needs its own case: npos + 1 wraps to 0, and substr(0) would start
        // the same text again without end.
        parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
        const auto equals = parameter.find('=');
        // Other parameters are passed over; the first "q" decides.
        if (equals == std::string_view::npos || !equals_ignoring_case(trim(parameter.substr(0, equals)), "q")) continue;
        const std::string_view value = trim(parameter.substr(equals + 1));
        // "0", "0." and "0.000" hold nothing but zeros and dots and refuse the coding; "0.001"
        // does not.
        const bool zero = value.starts_with('0') && value.find_first_not_of("0.", 1) == std::string_view::npos;
        return !zero;
    }
    return true;
}

}  // namespace

bool accepts_gzip(std::string_view values) {
    // Unset means not mentioned, which differs from refused: "gzip;q=0, *" gives false, "br, *"
    // gives true, and "br" alone gives false. When a coding is repeated, the last one counts.
    std::optional<bool> gzip;
    std::optional<bool> any;
    while (!values.empty()) {
        const auto end = values.find(',');
        const std::string_view element = values.substr(0, end);
        values = end == std::string_view::npos ? std::string_view() : values.substr(end + 1);
        const auto semicolon = element.find(';');
        const std::string_view coding = trim(element.substr(0, semicolon));
        const bool acceptable =
            weight_above_zero(semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1));
        if (equals_ignoring_case(coding, "gzip") || equals_ignoring_case(coding, "x-gzip")) {
            gzip = acceptable;
        } else if (coding == "*") {
            any = acceptable;
        }
    }
    // A coding named outright outweighs the "*" that would cover it.
    return gzip.value_or(any.value_or(false));
}

}  // namespace vantrel::http_api

/*
 * Plain string rules for an uploaded file's name. One function judges the text after the last dot,
 * the other rebuilds the last path component in plain ASCII; neither calls the other, so a name
 * that passes the check is not yet a clean one.
 */
#include "store/file_names.h"

#include <array>
#include <algorithm>

#include "catalogue/layout.h"
#include "common/unicode.h"

namespace vantrel::store {

namespace {

bool is_stored_kind(std::string_view extension) {
    const auto listed = [&](const auto& list) { return std::find(list.begin(), list.end(), extension) != list.end(); };
    return listed(catalogue::picture_extensions) || listed(catalogue::video_extensions);
}

bool is_kept_as_is(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

// "a.tar.JPG" is judged by "jpg" alone; a name without a dot is refused.
bool allowed_file(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const auto extension = lowercase_to_ascii(name.substr(dot + 1));
    return extension && is_stored_kind(*extension);
}

std::string secure_filename(std::string_view name) {
    const auto separator = name.find_last_of("/\\");
    const std::string_view component = separator == std::string_view::npos ? name : name.substr(separator + 1);

    std::string clean;
    clean.reserve(component.size());
    // next_scalar moves `pos` past what it read, so the loop has no step of its own.
    for (std::size_t pos = 0; pos < component.size();) {
        // An ill-formed byte counts as one character, like a replacement character would.
        const auto scalar = next_scalar(component, pos);
        clean.push_back(scalar && is_kept_as_is(*scalar) ? static_cast<char>(*scalar) : '_');
    }
    // "..a.jpg" becomes "a.jpg"; "..." and an empty component both end as "unnamed".
    const auto first_kept = clean.find_first_not_of('.');
    if (first_kept == std::string::npos) return "unnamed";
    return clean.substr(first_kept);
}

}  // namespace vantrel::store

// Small UTF-8 helpers for name rules. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// Decodes the scalar value starting at text[pos] and advances pos past it.
// An ill-formed sequence yields nullopt and advances by one byte.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos);

// Full Unicode lower-casing, for comparing against ASCII words: returns the
// lower case of `text` when it consists of ASCII only, and nullopt when some
// character's lower case is not ASCII (so it cannot equal an ASCII word).
// Besides "A"-"Z", only the Kelvin sign (U+212A) lower-cases into ASCII ("k").
std::optional<std::string> lowercase_to_ascii(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with the ASCII letters "A" to "Z" lower-cased; other bytes unchanged.
std::string ascii_lowercase(std::string_view text);

// True when `a` and `b` are equal but for the case of "A" to "Z".
bool ascii_iequals(std::string_view a, std::string_view b);

// What a "%" that is not followed by two hex digits does to percent-decoding.
enum class StrayPercent { keep, reject };

// `text` with every "%XX" replaced by the byte it names; nullopt when a stray
// "%" is met and `stray` is reject.
std::optional<std::string> percent_decode(std::string_view text, StrayPercent stray);

}  // namespace vantrel

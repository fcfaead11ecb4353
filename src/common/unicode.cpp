/*
 * Decodes UTF-8 one scalar value at a time, and builds the validity check, the repair and the
 * lower-casing to ASCII on that decoder. next_scalar moves the caller's position on every call, by
 * one byte on failure, so the loops over it always end. The other helpers work byte by byte and do
 * not look at whether the text is well-formed.
 */
#include "common/unicode.h"

#include <algorithm>

#include "common/hex.h"

namespace vantrel {

// pos must be below text.size(), since the lead byte is read without a check; the loops here test
// that first.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return std::nullopt;
    }
    if (pos + length > text.size()) {
        ++pos;
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        // Each following byte adds six bits: E2 84 AA gives 0x2, then 0x84, then 0x212A.
        value = (value << 6) | (next & 0x3F);
    }
    // Refuses overlong forms (C0 80 gives 0, below the minimum 0x80), values past the last code
    // point, and surrogates, which UTF-8 may not carry.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return std::nullopt;
    }
    pos += length;
    return value;
}

std::optional<std::string> lowercase_to_ascii(std::string_view text) {
    std::string lower;
    lower.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto scalar = next_scalar(text, pos);
        if (!scalar) return std::nullopt;
        char32_t c = *scalar;
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        if (c == 0x212A) c = 'k';  // KELVIN SIGN lower-cases to LATIN SMALL LETTER K
        if (c >= 0x80) return std::nullopt;
        lower.push_back(static_cast<char>(c));
    }
    return lower;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        // Each failed byte gets its own U+FFFD, so a cut-off E2 84 becomes two of them.
        if (next_scalar(text, pos)) {
            out.append(text.substr(start, pos - start));
        } else {
            out.append("\xEF\xBF\xBD");
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (!next_scalar(text, pos)) return false;
    }
    return true;
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lowercase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = ascii_lower(c);
    return lower;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal is given no end for b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<std::string> percent_decode(std::string_view text, StrayPercent stray) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both digits must lie inside the text: in "%4" the index i + 2 equals the size, so
            // the "%" is stray. "%41" gives 4 * 16 + 1 = 65, an "A".
            const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                // Skips the digits, so a decoded "%" is not read again: "%2541" becomes "%41".
                i += 2;
                continue;
            }
            if (stray == StrayPercent::reject) return std::nullopt;
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

}  // namespace vantrel

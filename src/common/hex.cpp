/*
 * Converts bytes to pairs of hexadecimal digits and back. Encoding writes the letters in the case
 * asked for, while decoding takes either case, even mixed, and gives no partial result.
 */
#include "common/hex.h"

namespace vantrel {

char hex_digit(unsigned value, HexLetters letters) {
    static constexpr char lower[] = "0123456789abcdef";
    static constexpr char upper[] = "0123456789ABCDEF";
    return (letters == HexLetters::lower ? lower : upper)[value & 0x0F];
}

std::string hex_encode(std::string_view bytes, HexLetters letters) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(hex_digit(byte >> 4, letters));
        // The whole byte can be passed because hex_digit keeps only the low four bits: 0xAB gives
        // "a" from the shifted value above and "b" here.
        out.push_back(hex_digit(byte, letters));
    }
    return out;
}

int hex_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

std::optional<std::string> hex_decode(std::string_view digits) {
    if (digits.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = hex_value(digits[i]);
        const int low = hex_value(digits[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "7f" the halves are 7 and 15, giving 7 * 16 + 15 = 127.
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

}  // namespace vantrel

// Hexadecimal digits of bytes, and back. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

enum class HexLetters { lower, upper };

// The digit of a value from 0 to 15.
char hex_digit(unsigned value, HexLetters letters = HexLetters::lower);

// Two digits a byte, high half first: "\x01\xAB" -> "01ab".
std::string hex_encode(std::string_view bytes, HexLetters letters = HexLetters::lower);

// The value of one digit ("0"-"9", "a"-"f", "A"-"F"), or -1.
int hex_value(char digit);

// The bytes that pairs of digits name; nullopt for an odd length or a
// character that is not a digit.
std::optional<std::string> hex_decode(std::string_view digits);

}  // namespace vantrel

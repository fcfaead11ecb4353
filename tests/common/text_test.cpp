// Hex digits, UTC times in fixed layouts and ASCII case folding.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/hex.h"
#include "common/unicode.h"
#include "common/utc_time.h"

namespace vantrel {
namespace {

TEST(Hex, EncodesEveryByteValueAndDecodesItBack) {
    std::string all;
    // Bytes from 128 up are negative where char is signed, so a digit lookup that forgets to go
    // through an unsigned type shows up here.
    for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
    const std::string lower = hex_encode(all);
    const std::string upper = hex_encode(all, HexLetters::upper);
    // Stops the test on a wrong length, since substr below throws when it starts past the end.
    ASSERT_EQ(lower.size(), 512u);
    for (int byte = 0; byte < 256; ++byte) {
        char expected[3];
        std::snprintf(expected, sizeof expected, "%02x", byte);
        // Byte n stands at 2n: 65 is read from positions 130 and 131 as "41".
        EXPECT_EQ(lower.substr(static_cast<std::size_t>(byte) * 2, 2), expected) << byte;
        std::snprintf(expected, sizeof expected, "%02X", byte);
        EXPECT_EQ(upper.substr(static_cast<std::size_t>(byte) * 2, 2), expected) << byte;
    }
    EXPECT_EQ(hex_decode(lower), all);
    EXPECT_EQ(hex_decode(upper), all);
    EXPECT_EQ(hex_encode(""), "");
}

TEST(Hex, RefusesOddLengthsAndCharactersThatAreNoDigits) {
    // Empty text decodes to an empty string, which is not the same as a refusal. "0x41" has an
    // even length, so it is the x that gets it refused.
    const struct {
        const char* text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"", std::string()},
        {"41", std::string("A")},
        {"4", std::nullopt},
        {"414", std::nullopt},
        {"4g", std::nullopt},
        {"g4", std::nullopt},
        {" 41", std::nullopt},
        {"0x41", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_decode(c.text), c.decoded) << c.text;
}

TEST(UtcTime, ReadsFixedLayoutsAndRefusesWhatDoesNotMatchThem) {
    constexpr const char* http = "%a, %d %b %Y %H:%M:%S GMT";
    constexpr const char* compact = "%Y%m%dT%H%M%SZ";
    // Fields need their full width, month names their exact case, and nothing may follow the
    // layout. 1709251199 is the last second of a leap day, one before 1 March 2024.
    // "+0240229T235959Z" has the right length but a sign where a digit belongs, which common
    // number parsers would accept.
    const struct {
        const char* text;
        const char* layout;
        // Empty means refused; 0 is a valid time, the epoch itself.
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", http, 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", http, 0},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", http, 784111777},  // the weekday is not checked
        {"Sun, 06 nov 1994 08:49:37 GMT", http, std::nullopt},
        {"Sun, 06 Nox 1994 08:49:37 GMT", http, std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", http, std::nullopt},
        {"Sun, 06 Nov 94 08:49:37 GMT", http, std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", http, std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", http, std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37", http, std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", http, std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", http, std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", http, std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", http, std::nullopt},
        {"Sun, 06 Nov 1994 08:49:61 GMT", http, std::nullopt},
        {"Sun, 06 Nov 1994 08:4a:37 GMT", http, std::nullopt},
        {"", http, std::nullopt},
        {"20240229T235959Z", compact, 1709251199},
        {"20241301T000000Z", compact, std::nullopt},
        {"20240001T000000Z", compact, std::nullopt},
        {"2024022T235959Z", compact, std::nullopt},
        {"20240229T235959", compact, std::nullopt},
        {"+0240229T235959Z", compact, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_utc_time(c.text, c.layout), c.seconds) << c.text;
}

TEST(AsciiCase, ComparesOnlyTheAsciiLettersWithoutRegardToCase) {
    // "[" and "{", "@" and "`", and the second bytes of the two UTF-8 letters differ only in bit
    // 0x20, as "A" and "a" do. Folding by that bit alone, without checking for a letter, would
    // call them equal.
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"chunked", "CHUNKED", true}, {"LocalHost", "localhost", true}, {"", "", true},
        {"http", "https", false},     {"bytes=", "bytes ", false},      {"\xC3\x84", "\xC3\xA4", false},
        {"[", "{", false},             {"@", "`", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace vantrel

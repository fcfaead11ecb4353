#include "store/file_names.h"

#include <gtest/gtest.h>

namespace vantrel::store {
namespace {

TEST(AllowedFile, DecidesByTheLowerCasedLastExtension) {
    const struct {
        std::string_view name;
        bool allowed;
    } cases[] = {
        {"IMG_0001.HEIC", true},    {"clip.MoV", true},       {".png", true},
        {"dir/photo.JPG", true},    {"photo.jpeg.exe", false}, {"archive.tar.gz", false},
        {"photo.", false},          {"png", false},           {"dir.x/photo", false},
        {"a.JPG ", false},          {"a.hevc", true},         {"a.3GP", true},
        {"a.m\xE2\x84\xAAv", true},  // Kelvin sign lower-cases to "k": "mkv"
        {"a.j\xC4\xB0g", false},     // dotted capital I lower-cases to "i" plus a combining dot
        {"a.jp\xFF", false},         // ill-formed UTF-8 never matches
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allowed_file(c.name), c.allowed) << c.name;
}

TEST(SecureFilename, KeepsOneSafeComponent) {
    const struct {
        std::string_view name;
        std::string_view clean;
    } cases[] = {
        {"IMG_0001.HEIC", "IMG_0001.HEIC"},
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\me\\photo 1.jpg", "photo_1.jpg"},
        {"\xE7\x85\xA7\xE7\x89\x87.jpg", "__.jpg"},  // two CJK characters, two underscores
        {".hidden.jpg", "hidden.jpg"},
        {"...jpg", "jpg"},
        {"a..b.", "a..b."},
        {"", "unnamed"},
        {"...", "unnamed"},
        {"dir/", "unnamed"},
        {"dir\\", "unnamed"},
        {"my photo (1).jpg", "my_photo__1_.jpg"},
        {"a:b\tc\x01.png", "a_b_c_.png"},
        {"\xF0\x9F\x93\xB7.heic", "_.heic"},  // a four-byte character is one underscore
        {"..", "unnamed"},
    };
    for (const auto& c : cases) EXPECT_EQ(secure_filename(c.name), c.clean) << c.name;
}

}  // namespace
}  // namespace vantrel::store

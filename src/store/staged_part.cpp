/*
 * Maps an item's id, a part's kind and its clean name to the place where the part waits: the id
 * alone picks the folder, the kind's tag and the name pick the file, and staged_place joins the
 * two below the staging folder's name.
 */
#include "store/staged_part.h"

#include <cstdint>
#include <cstdio>

#include "catalogue/layout.h"
#include "common/hex.h"

namespace vantrel::store {

namespace fs = std::filesystem;

namespace {

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t basis) {
    std::uint64_t hash = basis;
    for (const char c : bytes) {
        // Without the cast, a negative char would sign-extend and change the upper bits too, so
        // non-ASCII ids would hash differently where char is signed.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

std::string_view tag_of(PartKind kind) {
    switch (kind) {
        case PartKind::Image: return "img";
        case PartKind::Video: return "vid";
        case PartKind::Compressed: return "cmp";
    }
    return "img";
}

std::string staged_name(PartKind kind, std::string_view clean_name) {
    std::string name(tag_of(kind));
    name += '_';
    name += clean_name;
    return name;
}

fs::path item_staging_dir(const fs::path& staging_dir, std::string_view id) {
    // Hex keeps any id a safe single name; a long id is hashed to stay within
    // name length limits ("h" keeps the two forms apart).
    if (id.size() <= 100) {
        // At 100 bytes the name has 201 characters: "x" and two digits a byte.
        std::string name = "x";
        name += hex_encode(id);
        return staging_dir / name;
    }
    // Holds "h", 32 digits and the terminating null: 34 characters.
    char hashed[40];
    std::snprintf(hashed, sizeof hashed, "h%016llx%016llx",
                  static_cast<unsigned long long>(fnv1a(id, 0xcbf29ce484222325ULL)),
                  static_cast<unsigned long long>(fnv1a(id, 0x84222325cbf29ce4ULL)));
    return staging_dir / hashed;
}

std::string staged_place(std::string_view id, PartKind kind, std::string_view clean_name) {
    return (item_staging_dir(fs::path(std::string(catalogue::staging_dir_name)), id) / staged_name(kind, clean_name)).generic_string();
}

}  // namespace vantrel::store

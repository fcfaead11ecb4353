/*
 * Answers one preview request: an address path goes in, the bytes and content type of one file
 * come out. read_preview splits and decodes the path into names, opens them beneath the compressed
 * folder, reads the file up to a limit and labels it by its last name. No state is kept between
 * calls, and the first failure ends the call with its error.
 */
#include "service/previews.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "catalogue/layout.h"
#include "catalogue/stored_links.h"
#include "common/errno_error.h"
#include "common/file_io.h"
#include "common/unicode.h"
#include "http_api/router.h"
#include "platform/open_beneath.h"

namespace vantrel::service {

namespace {

// A preview is a small picture; a larger file there is not read whole.
constexpr std::size_t largest_preview = 64ULL * 1024 * 1024;

// The last dot starts the suffix, and ASCII case is ignored: "IMG_0001.JPG" gives ".jpg" and so
// image/jpeg. A name without a dot yields an empty suffix and falls through to octet-stream.
std::string content_type_of(std::string_view name) {
    std::string suffix(name.substr(name.find_last_of('.') == std::string_view::npos ? name.size()
                                                                                      : name.find_last_of('.')));
    suffix = ascii_lowercase(suffix);
    if (suffix == ".jpg" || suffix == ".jpeg") return "image/jpeg";
    if (suffix == ".png") return "image/png";
    if (suffix == ".gif") return "image/gif";
    if (suffix == ".webp") return "image/webp";
    if (suffix == ".heic" || suffix == ".heif") return "image/heic";
    return "application/octet-stream";
}

// The decoded names of the path's segments; absent when one cannot be decoded.
std::optional<std::vector<std::string>> names_of(std::string_view address_path) {
    std::vector<std::string> names;
    while (!address_path.empty()) {
        // The split on '/' comes before decoding, so an encoded slash cannot start a new segment.
        // Leading and doubled slashes are skipped.
        if (address_path.front() == '/') {
            address_path.remove_prefix(1);
            continue;
        }
        const auto end = address_path.find('/');
        auto name = http_api::decode_segment(address_path.substr(0, end));
        if (!name) return std::nullopt;
        names.push_back(std::move(*name));
        address_path.remove_prefix(end == std::string_view::npos ? address_path.size() : end);
    }
    return names;
}

}  // namespace

Result<PreviewFile> read_preview(const std::filesystem::path& folder, std::string_view address_path) {
    const auto names = names_of(address_path);
    if (!names) return errno_error(EINVAL);
    const auto compressed = catalogue::compressed_dir(folder);
    auto file = platform::open_file_beneath(compressed, *names);
    if (!file) {
        if (file.error().code == ELOOP) catalogue::warn_link_beneath(logging::Target::server, compressed, *names);
        return file.error();
    }
    auto bytes = read_all(file->get(), largest_preview);
    if (!bytes) return bytes.error();
    return PreviewFile{std::move(*bytes), content_type_of(names->back())};
}

}  // namespace vantrel::service

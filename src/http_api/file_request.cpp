/*
 * Decides how a stored file is answered, by weighing the conditional headers first and the byte
 * range second. The plan function builds the file's entity tag from its identity, tests it against
 * If-None-Match or the date against If-Modified-Since, and looks at Range only if neither yields
 * "not modified". If-Range can then veto the range before it is parsed. Nothing here touches the
 * file or keeps state: the string views passed in need only outlive the call.
 */
#include "http_api/file_request.h"

#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "common/unicode.h"
#include "common/utc_time.h"

namespace vantrel::http_api {

namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT"
constexpr std::string_view http_date_layout = "%a, %d %b %Y %H:%M:%S GMT";

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A non-empty run of decimal digits that fits in 64 bits.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars takes no sign or leading blank for an unsigned value and stops at the first
    // non-digit, so the end check rejects "12a"; a value beyond 64 bits sets the error instead of
    // wrapping.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// Unreadable input is kept apart from a readable range outside the file: the first falls back to
// the whole file, the second is refused. The ByteRange output is written only for satisfiable.
enum class RangeReading { ignored, unsatisfiable, satisfiable };

// One "bytes=first-last", "bytes=first-" or "bytes=-suffix". Several ranges
// are answered with the whole file, which every client accepts.
RangeReading read_range(std::string_view header, std::uint64_t size, ByteRange& range) {
    header = trim(header);
    constexpr std::string_view unit = "bytes=";
    if (!ascii_iequals(header.substr(0, unit.size()), unit)) return RangeReading::ignored;
    const std::string_view spec = trim(header.substr(unit.size()));
    if (spec.find(',') != std::string_view::npos) return RangeReading::ignored;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeReading::ignored;
    const std::string_view first_text = trim(spec.substr(0, dash));
    const std::string_view last_text = trim(spec.substr(dash + 1));

    if (first_text.empty()) {
        const auto suffix = whole_number(last_text);
        if (!suffix) return RangeReading::ignored;
        if (*suffix == 0 || size == 0) return RangeReading::unsatisfiable;
        // A suffix longer than the file is cut to it, which also keeps the subtraction below from
        // wrapping: for 1000 bytes, "-300" gives first 700, length 300, and "-5000" gives first 0,
        // length 1000.
        range.length = std::min(*suffix, size);
        range.first = size - range.length;
        return RangeReading::satisfiable;
    }
    const auto first = whole_number(first_text);
    if (!first) return RangeReading::ignored;
    // An empty file has no last byte, and size - 1 would wrap; the 0 is never used for a length,
    // since any first is then >= size.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        const auto given = whole_number(last_text);
        // Compared before the cut to the file's end, so "500-400" is ignored as malformed, while
        // "2000-3000" of a 1000-byte file goes on to be unsatisfiable.
        if (!given || *given < *first) return RangeReading::ignored;
        last = std::min(*given, last);
    }
    // Must precede the length: it guarantees first <= last, so the subtraction cannot wrap. With
    // 1000 bytes, "900-2000" gives last 999 and length 100.
    if (*first >= size) return RangeReading::unsatisfiable;
    range.first = *first;
    range.length = last - *first + 1;
    return RangeReading::satisfiable;
}

// If-None-Match: "*" or a list of tags, compared weakly (W/ ignored).
bool none_match_fails(std::string_view header, std::string_view etag) {
    header = trim(header);
    if (header == "*") return true;
    while (!header.empty()) {
        header = trim(header);
        if (header.starts_with("W/")) header.remove_prefix(2);
        if (!header.starts_with('"')) return false;  // unreadable: as if not sent
        // Searching for the closing quote, not for a comma, keeps a tag that contains commas in
        // one piece.
        const auto close = header.find('"', 1);
        if (close == std::string_view::npos) return false;
        if (header.substr(0, close + 1) == etag) return true;
        header = trim(header.substr(close + 1));
        if (header.empty()) break;
        if (header.front() != ',') return false;
        header.remove_prefix(1);
    }
    return false;
}

// If-Range holds a strong tag (compared strongly) or the exact Last-Modified.
bool if_range_holds(std::string_view header, std::string_view etag, std::int64_t modified_seconds) {
    header = trim(header);
    // The file's own tag starts with a quote, so a W/ tag can never equal it and the whole file is
    // sent.
    if (header.starts_with('"') || header.starts_with("W/")) return header == etag;
    const auto date = parse_http_date(header);
    return date && *date == modified_seconds;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& metadata) {
    return FileIdentity{static_cast<std::uint64_t>(metadata.st_size), static_cast<std::int64_t>(metadata.st_mtim.tv_sec),
                        static_cast<std::int64_t>(metadata.st_mtim.tv_nsec), static_cast<std::uint64_t>(metadata.st_dev),
                        static_cast<std::uint64_t>(metadata.st_ino)};
}

std::string strong_etag(const FileIdentity& file) {
    // Device, inode, size, then seconds and nanoseconds, all in hex: 1, 255, 4096, 16 and 10 give
    // "1-ff-1000-10.a" inside the quotes. The casts make a time before 1970 print as a large
    // unsigned number, without a minus sign.
    return fmt::format("\"{:x}-{:x}-{:x}-{:x}.{:x}\"", file.device, file.inode, file.size,
                       static_cast<std::uint64_t>(file.modified_seconds),
                       static_cast<std::uint64_t>(file.modified_nanoseconds));
}

std::string http_date(std::int64_t seconds_since_epoch) {
    return format_utc_time(seconds_since_epoch, http_date_layout);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    return parse_utc_time(trim(text), http_date_layout);
}

FilePlan plan_file_reply(const FileIdentity& file, const FileRequestHeaders& request) {
    const FilePlan whole{FileAnswer::whole, 0, file.size};
    const std::string etag = strong_etag(file);

    // If-None-Match decides alone when it is sent; If-Modified-Since only without it.
    if (!request.if_none_match.empty()) {
        if (none_match_fails(request.if_none_match, etag)) return {FileAnswer::not_modified, 0, 0};
    } else if (!request.if_modified_since.empty()) {
        const auto since = parse_http_date(request.if_modified_since);
        // Whole seconds are compared, as an HTTP date carries no fraction; an unreadable date
        // falls through to the range.
        if (since && file.modified_seconds <= *since) return {FileAnswer::not_modified, 0, 0};
    }

    if (request.range.empty()) return whole;
    if (!request.if_range.empty() && !if_range_holds(request.if_range, etag, file.modified_seconds)) return whole;
    ByteRange range;
    switch (read_range(request.range, file.size, range)) {
        case RangeReading::ignored:
            return whole;
        case RangeReading::unsatisfiable:
            return {FileAnswer::unsatisfiable, 0, 0};
        case RangeReading::satisfiable:
            break;
    }
    return {FileAnswer::partial, range.first, range.length};
}

}  // namespace vantrel::http_api

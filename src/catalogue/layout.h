// The backup folder's tree: directory names and the one spelling of each of
// its places, how long it keeps what is not a stored item, the date
// subdirectory of an item, and the side files that folder scans ignore.
// Pure functions; any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::catalogue {

inline constexpr std::string_view origin_dir_name = "origin";
inline constexpr std::string_view compressed_dir_name = "compressed";
inline constexpr std::string_view staging_dir_name = "staging";
inline constexpr std::string_view catalogue_file_name = "uploads.db";
// The hidden versions area: stored files that a re-sent item replaced, kept
// for a while under their kind and month folders. No scan of the library
// looks into it.
inline constexpr std::string_view replaced_dir_name = ".replaced";
// Copies of stored files found damaged, kept for good: no scan of the
// library looks there, and nothing removes them to make room.
inline constexpr std::string_view damaged_dir_name = ".damaged";

// The kinds of stored files, by lower-cased extension. The upload accepts
// exactly these, and the rebuild knows each of them, so that nothing the
// upload stored is left out of a rebuilt catalogue.
inline constexpr std::array<std::string_view, 10> picture_extensions = {"jpg",  "png",  "gif",  "bmp",  "tif",
                                                                        "heic", "heif", "jpeg", "webp", "tiff"};
inline constexpr std::array<std::string_view, 7> video_extensions = {"mov", "mp4", "m4v", "avi", "mkv", "3gp", "hevc"};

// How long the folder keeps what is not a complete stored item: the parts of
// an item that waits for its others, and a stored original that a re-sent
// item replaced.
inline constexpr std::chrono::days keep_time{30};

std::filesystem::path catalogue_path(const std::filesystem::path& folder);
std::filesystem::path origin_dir(const std::filesystem::path& folder);
std::filesystem::path compressed_dir(const std::filesystem::path& folder);
std::filesystem::path staging_dir(const std::filesystem::path& folder);
std::filesystem::path replaced_dir(const std::filesystem::path& folder);

// A file date text as a signed 64-bit count of seconds: an optional "+" or
// "-", then digits only. Absent when it does not parse or overflows.
std::optional<std::int64_t> parse_signed_seconds(std::string_view text);

// "YYYY-MM" (at least four year digits) of a count of seconds since 1970 UTC,
// in the proleptic Gregorian calendar. `seconds` must not be negative.
std::string year_month_of(std::int64_t seconds);

// The date subdirectory of an item: the UTC year and month of its file date,
// or of `now_seconds` when the date is absent, unparsable or negative.
std::string date_subdir(const std::optional<std::string>& file_date, std::int64_t now_seconds);

// The current system time in whole seconds since 1970 (0 before that).
std::int64_t now_unix_seconds();

// True for side files of file systems and desktops ("._*", desktop.ini,
// thumbs.db, ASCII letters compared without regard to case).
bool is_skip_file(std::string_view name);

}  // namespace vantrel::catalogue

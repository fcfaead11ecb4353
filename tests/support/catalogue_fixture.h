// Builds backup folders for the catalogue tests from small tables: stored
// files by relative path, rows of `files`, and reads the rows back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/stored_file_listing.h"

namespace vantrel::testing {

// Creates each file (relative to `folder`, parents included) with a few
// bytes of content.
void lay_out_files(const std::filesystem::path& folder, const std::vector<std::string>& relative_paths);

// Creates `count` files named "<prefix><n>.jpg" in `dir`.
void lay_out_numbered_files(const std::filesystem::path& dir, std::size_t count, std::string_view prefix = "f");

// Sets a file's modification time in whole seconds since 1970.
void set_modification_time(const std::filesystem::path& path, std::int64_t seconds);

// One row of `files`; absent members are NULL.
struct FileRow {
    std::optional<std::string> id = std::nullopt;
    std::optional<std::string> origin_type = std::nullopt;
    std::optional<std::string> image_path = std::nullopt;
    std::optional<std::string> video_path = std::nullopt;
    std::optional<std::string> video_time = std::nullopt;
    std::optional<std::string> compressed = std::nullopt;
    std::optional<std::string> file_date = std::nullopt;
    std::optional<std::string> subdir = std::nullopt;

    bool operator==(const FileRow&) const = default;
};
std::ostream& operator<<(std::ostream& out, const FileRow& row);

// Creates the catalogue with the current schema (if needed) and inserts the rows.
void insert_rows(const std::filesystem::path& catalogue, const std::vector<FileRow>& rows);
// Inserts `count` rows with ids "r<n>" and nothing else.
void insert_numbered_rows(const std::filesystem::path& catalogue, std::size_t count);
// Every row of `files`, ordered by id (NULL ids first).
std::vector<FileRow> read_rows(const std::filesystem::path& catalogue);
// The ids of `read_rows`.
std::vector<std::string> read_ids(const std::filesystem::path& catalogue);

// The names in `folder` that begin with "uploads.db.corrupt.".
std::vector<std::string> set_aside_names(const std::filesystem::path& folder);

// Every file of a listing as "<month>/<name>", sorted.
std::vector<std::string> listed_files(const catalogue::StoredFileListing& listing);

}  // namespace vantrel::testing

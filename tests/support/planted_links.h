// Symbolic links planted among a backup folder's stored files, as a table of
// cases shared by the tests of every reader: a link to a file outside the
// folder or inside it, in a month folder, and a whole month folder linked
// outside or inside. Each case plants one link in "origin" and one in
// "compressed", and has one catalogue row that names what lies behind them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/catalogue_fixture.h"

namespace vantrel::testing {

struct PlantedLink {
    std::string name;                 // of the case
    std::vector<std::string> links;   // relative to the backup folder: origin's, then compressed's
    std::string target;               // what each link holds, as readlink(2) gives it
    FileRow row;                      // the row that names the files behind the links
    std::string file;                 // the name downloaded: the row's picture and preview
};

// The stored item every case lies beside: "a", with origin/2024-03/a.jpg
// (100 bytes) and compressed/2024-03/a.jpg (10 bytes).
inline constexpr std::uint64_t real_item_bytes = 110;
FileRow real_item_row();

// Lays out the real item in `backup`, a file of `backup` outside its kind
// directories (albums/z.jpg), and the files outside it in `outside`.
void lay_out_beside_links(const std::filesystem::path& backup, const std::filesystem::path& outside);

// The cases, with their outside files in `outside`.
std::vector<PlantedLink> planted_link_cases(const std::filesystem::path& outside);

// Creates the case's links in `backup`.
void plant(const std::filesystem::path& backup, const PlantedLink& link);

// The warning logged for a link met at `path` (absolute) holding `target`.
std::string link_warning(const std::filesystem::path& path, const std::string& target);

}  // namespace vantrel::testing

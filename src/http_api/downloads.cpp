#include "http_api/downloads.h"

#include <cerrno>
#include <vector>

#include "catalogue/database.h"
#include "catalogue/records.h"
#include "catalogue/layout.h"
#include "catalogue/stored_links.h"
#include "common/unicode.h"
#include "http_api/replies.h"
#include "logging/log.h"
#include "platform/open_beneath.h"

namespace vantrel::http_api {

namespace {

// A header value may hold tab and visible bytes, but no other control byte.
bool fits_header_value(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
    }
    return true;
}

FixedReply not_found(std::string_view base) {
    logging::warn(logging::Target::server, "下载文件不存在: {}", base);
    return json_reply(404, {{"error", "File not found"}});
}

// The names below the kind directory where the file may lie.
std::vector<std::vector<std::string>> candidates(const std::optional<std::string>& subdir, std::string_view base) {
    std::vector<std::vector<std::string>> ways;
    if (subdir && !subdir->empty()) {
        auto way = platform::names_of_path(*subdir);
        way.emplace_back(base);
        ways.push_back(std::move(way));
    }
    ways.push_back({std::string(base)});
    return ways;
}

Reply download(const AppState& state, std::string_view directory_name, std::string_view filename) {
    // Another disk in the backup's place is neither read nor written (its
    // catalogue opened would get journal files).
    if (state.storage && platform::is_away(state.storage->check())) return not_found(base_name(filename));
    const auto subdir = lookup_subdir(state.catalogue_path(), filename);
    const auto directory = state.folder() / directory_name;
    return download_from(directory, subdir, filename, state.bytes_downloaded, state.transfers);
}

}  // namespace

std::optional<std::string> lookup_subdir(const std::filesystem::path& catalogue, std::string_view name) {
    auto connection = catalogue::open_for_reading(catalogue);
    if (!connection) return std::nullopt;
    auto subdir = catalogue::month_folder_of(*connection, name);
    if (!subdir) return std::nullopt;
    return std::move(*subdir);
}

std::string_view base_name(std::string_view filename) {
    const auto separator = filename.find_last_of("/\\");
    return separator == std::string_view::npos ? filename : filename.substr(separator + 1);
}

Reply download_from(const std::filesystem::path& directory, const std::optional<std::string>& subdir,
                    std::string_view filename, std::shared_ptr<Counter> downloaded,
                    std::shared_ptr<TransfersInFlight> in_flight) {
    const std::string_view base = base_name(filename);
    // The name goes into content-disposition; one that no header can carry
    // is answered like a file that is not there.
    if (!fits_header_value(base)) return not_found(base);

    for (const auto& candidate : candidates(subdir, base)) {
        // Directories ("", ".", "..") and other non-files are never served,
        // nor anything through a symbolic link, wherever it points.
        auto file = FileReader::open(directory, candidate);
        if (!file) {
            if (file.error().code == ELOOP) catalogue::warn_link_beneath(logging::Target::server, directory, candidate);
            continue;
        }
        const std::uint64_t size = file->identity().size;
        logging::info(logging::Target::server, "下载(流式): {} ({:.1f} MB)", base,
                      static_cast<double>(size) / 1048576.0);
        std::string disposition = "attachment; filename=\"";
        disposition.append(base);
        disposition.push_back('"');
        auto begin_transfer = [downloaded, in_flight, name = to_valid_utf8(base)](std::uint64_t body_bytes) {
            downloaded->fetch_add(body_bytes);
            return in_flight ? in_flight->begin(TransferDirection::download, name, body_bytes) : TransferTicket();
        };
        return FileReply{{{"content-type", "application/octet-stream"}, {"content-disposition", std::move(disposition)}},
                         std::move(*file),
                         std::move(begin_transfer)};
    }
    return not_found(base);
}

Reply download_origin(const AppState& state, std::string_view filename) {
    return download(state, catalogue::origin_dir_name, filename);
}

Reply download_compressed(const AppState& state, std::string_view filename) {
    return download(state, catalogue::compressed_dir_name, filename);
}

}  // namespace vantrel::http_api

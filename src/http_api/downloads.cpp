#include "http_api/downloads.h"

#include <sys/stat.h>

#include <vector>

#include "catalogue/database.h"
#include "catalogue/records.h"
#include "catalogue/layout.h"
#include "common/unicode.h"
#include "http_api/replies.h"
#include "logging/log.h"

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

std::vector<std::filesystem::path> candidates(const std::filesystem::path& directory,
                                              const std::optional<std::string>& subdir, std::string_view base) {
    std::vector<std::filesystem::path> paths;
    if (subdir && !subdir->empty()) paths.push_back(directory / *subdir / base);
    paths.push_back(directory / base);
    return paths;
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

    for (const auto& candidate : candidates(directory, subdir, base)) {
        struct stat metadata {};
        if (::stat(candidate.c_str(), &metadata) != 0) continue;
        // Directories ("", ".", "..") and other non-files are never served.
        if (!S_ISREG(metadata.st_mode)) continue;
        auto file = FileReader::open(candidate);
        if (!file) continue;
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

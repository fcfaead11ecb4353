// Drives the upload handler the way the HTTP server does (head, body in
// pieces, end, finish) and reads back what an upload left in the backup
// folder and the catalogue.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http_api/body_consumer.h"
#include "store/file_ops.h"
#include "upload/upload_handler.h"

namespace vantrel::testing {

struct SendOptions {
    std::size_t max_piece = 1000;              // pieces of random size up to this
    std::optional<std::string> end_error;      // the body broke off with this error
    const store::FileOps* ops = nullptr;      // the system's calls when null
    std::function<void()> before_finish = {};   // runs once the body has ended
};

http_api::FixedReply send_upload(const upload::UploadContext& context, const std::string& content_type,
                                 const std::string& body, const SendOptions& options = {});

// Names of upload temporary files directly in `folder`.
std::vector<std::string> temp_files_in(const std::filesystem::path& folder);

// Every regular file below `folder`, relative, with its content.
std::map<std::string, std::string> files_below(const std::filesystem::path& folder);

// One column set of a catalogue or staging row, NULL as "<null>"; empty map when the row is missing.
std::map<std::string, std::string> catalogue_row(const std::filesystem::path& folder, const std::string& table,
                                                 const std::string& id);

}  // namespace vantrel::testing

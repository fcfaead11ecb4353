// The previews that the window's library panel shows, read from the served
// folder's "compressed" folder for the window's own address scheme. Only
// files of that folder are ever read: a path that would leave it, a link or
// anything that is not a regular file is refused with an error; a link met
// on the way, wherever it points, is logged. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantrel::service {

struct PreviewFile {
    std::string bytes;
    std::string content_type;  // from the name's extension
};

// The preview at `address_path`: the path part of the preview address,
// "/2023-11/IMG_0001.JPG" with percent-encoded names, relative to
// `folder`/compressed.
Result<PreviewFile> read_preview(const std::filesystem::path& folder, std::string_view address_path);

}  // namespace vantrel::service

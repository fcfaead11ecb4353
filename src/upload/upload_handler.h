// POST /upload: receives one part of one item as a multipart body, streams
// the file part to an upload temporary file, checks the fields, moves the
// file into staging and hands it to stage-and-commit.
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "http_api/app_state.h"
#include "http_api/body_consumer.h"
#include "upload/file_ops.h"

namespace vantrel::upload {

// The consumer of one upload's body, or an immediate reply: 400 plain text
// for a body that is not multipart/form-data with a boundary, 500 when the
// backup folder cannot be created. Called on the connection's strand.
std::variant<std::unique_ptr<http_api::BodyConsumer>, http_api::FixedReply> begin_upload(
    const http_api::AppState& state, std::string_view content_type);

// The same with the file-system calls given (tests inject failures).
std::variant<std::unique_ptr<http_api::BodyConsumer>, http_api::FixedReply> begin_upload(
    const http_api::AppState& state, std::string_view content_type, const FileOps& ops);

}  // namespace vantrel::upload

// POST /upload: receives one part of one item as a multipart body, streams
// the file part to an upload temporary file, checks the fields, moves the
// file into staging and hands it to stage-and-commit.
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "http_api/app_state.h"
#include "http_api/body_consumer.h"

namespace vantrel::upload {

// The consumer of one upload's body, or the 400 reply for a body that is not
// multipart/form-data with a boundary. Called on the connection's strand.
std::variant<std::unique_ptr<http_api::BodyConsumer>, http_api::FixedReply> begin_upload(
    const http_api::AppState& state, std::string_view content_type);

}  // namespace vantrel::upload

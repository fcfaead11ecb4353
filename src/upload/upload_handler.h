// POST /upload: receives one part of one item as a multipart body, streams
// the file part to an upload temporary file, checks the fields, moves the
// file into staging and hands it to stage-and-commit.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

#include "common/shared_handles.h"
#include "http_api/body_consumer.h"
#include "upload/file_ops.h"
#include "upload/idle_catalogue.h"

namespace vantrel::upload {

// What the upload route takes from the started service. Copies share the
// objects.
struct UploadContext {
    std::shared_ptr<SharedFolder> folder;  // read once when a request begins
    // Serialises staging and commit; guards no data of its own. New at each start.
    std::shared_ptr<std::mutex> commit_lock;
    std::shared_ptr<Counter> bytes_uploaded;
    std::shared_ptr<IdleCatalogue> idle_catalogue;

    // A context with fresh objects on `folder` (tests, benchmarks).
    static UploadContext make(std::filesystem::path folder);
};

// The consumer of one upload's body, or an immediate reply: 400 plain text
// for a body that is not multipart/form-data with a boundary, 500 when the
// backup folder cannot be created. Called on the connection's strand.
std::variant<std::unique_ptr<http_api::BodyConsumer>, http_api::FixedReply> begin_upload(
    const UploadContext& context, std::string_view content_type);

// The same with the file-system calls given (tests inject failures).
std::variant<std::unique_ptr<http_api::BodyConsumer>, http_api::FixedReply> begin_upload(
    const UploadContext& context, std::string_view content_type, const FileOps& ops);

// The upload route's consumer factory, for the router.
http_api::BodyConsumerFactory upload_route(UploadContext context);

}  // namespace vantrel::upload

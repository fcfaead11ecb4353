// POST /upload: receives one part of one item as a multipart body, streams
// the file part to an upload temporary file, checks the fields and hands the
// synced file to staging, which moves it into the item's staging folder and
// commits the item when complete.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "http_api/body_consumer.h"
#include "store/file_ops.h"
#include "upload/upload_context.h"

namespace vantrel::upload {

// The consumer of one upload's body, or an immediate reply: 400 plain text
// for a body that is not multipart/form-data with a boundary, 500 when the
// backup folder cannot be created or the declared length cannot fit in its
// free space, even with the kept versions that may yield removed (the body
// is then never read). Called on the connection's strand, which waits for
// the commit lock when kept versions yield.
std::variant<std::unique_ptr<http_api::BodyConsumer>, http_api::FixedReply> begin_upload(
    const UploadContext& context, const http_api::BodyRequest& request);

// The same with the file-system calls given (tests inject failures).
std::variant<std::unique_ptr<http_api::BodyConsumer>, http_api::FixedReply> begin_upload(
    const UploadContext& context, const http_api::BodyRequest& request, const store::FileOps& ops);

// The upload route's consumer factory, for the router.
http_api::BodyConsumerFactory upload_route(UploadContext context);

}  // namespace vantrel::upload

#include "upload/upload_handler.h"

#include "http_api/replies.h"

namespace vantrel::upload {

// Uploads are not accepted yet.
std::variant<std::unique_ptr<http_api::BodyConsumer>, http_api::FixedReply> begin_upload(
    const http_api::AppState& /*state*/, std::string_view /*content_type*/) {
    return http_api::server_error();
}

}  // namespace vantrel::upload

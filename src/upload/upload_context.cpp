/*
 * Builds an upload context whose store and byte counter are new objects; the folder form first
 * makes the HTTP state, then hands over to the other.
 */
#include "upload/upload_context.h"

namespace vantrel::upload {

UploadContext UploadContext::make(http_api::AppState app, store::StoreListener listener) {
    // Copied out before app is moved in the braced list below.
    auto storage = app.storage;
    return UploadContext{std::move(app),
                         std::make_shared<store::Committer>(std::move(storage), std::make_shared<store::YieldTally>(),
                                                            std::move(listener)),
                         std::make_shared<Counter>(0)};
}

UploadContext UploadContext::make(std::filesystem::path folder, store::StoreListener listener) {
    return make(http_api::AppState::make(std::move(folder)), std::move(listener));
}

}  // namespace vantrel::upload

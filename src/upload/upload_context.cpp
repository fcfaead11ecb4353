#include "upload/upload_context.h"

namespace vantrel::upload {

UploadContext UploadContext::make(http_api::AppState app, std::shared_ptr<Counter> bytes_uploaded,
                                  std::shared_ptr<catalogue::LibraryTally> library,
                                  std::shared_ptr<YieldTally> yields) {
    return UploadContext{std::move(app),
                         std::make_shared<std::mutex>(),
                         std::make_shared<CommitQueue>(),
                         std::move(bytes_uploaded),
                         std::make_shared<IdleCatalogue>(),
                         std::move(library),
                         std::move(yields)};
}

UploadContext UploadContext::make(std::filesystem::path folder) {
    return make(http_api::AppState::make(std::move(folder)), std::make_shared<Counter>(0),
                std::make_shared<catalogue::LibraryTally>(), std::make_shared<YieldTally>());
}

}  // namespace vantrel::upload

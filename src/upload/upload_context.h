// The upload route's handles for one start of the service, the one set that
// the service builds: the HTTP side's (the backup folder, its disk, the
// transfers, the download counter), the served folder's store, and the
// upload counter. Copies share the objects. Any thread.
#pragma once

#include <filesystem>
#include <memory>

#include "common/shared_handles.h"
#include "http_api/app_state.h"
#include "store/committer.h"

namespace vantrel::upload {

struct UploadContext {
    // What the router and every other route use too. A request reads the
    // folder once, when it begins.
    http_api::AppState app;
    std::shared_ptr<store::Committer> store;
    std::shared_ptr<Counter> bytes_uploaded;

    // A context with a fresh store under the guard of `app`, when it has one,
    // that tells `listener` what happened (tests, benchmarks).
    static UploadContext make(http_api::AppState app, store::StoreListener listener = {});
    // The same on `folder`, with fresh objects.
    static UploadContext make(std::filesystem::path folder, store::StoreListener listener = {});
};

}  // namespace vantrel::upload

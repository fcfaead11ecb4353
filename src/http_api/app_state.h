// The state every HTTP handler receives: shared handles to the backup folder,
// its disk, the download counter and the transfers in flight. The service
// builds it as part of the upload pipeline's context (upload/upload_context.h).
// Copying an AppState copies the handles; all copies and the service state
// see the same objects. Any thread.
#pragma once

#include <filesystem>
#include <memory>

#include "common/shared_handles.h"
#include "http_api/transfers_in_flight.h"
#include "platform/storage_guard.h"

namespace vantrel::http_api {

struct AppState {
    std::shared_ptr<SharedFolder> folder_handle;
    std::shared_ptr<Counter> bytes_downloaded;
    // Lists each download while it is sent; none when null.
    std::shared_ptr<TransfersInFlight> transfers = nullptr;
    // The served folder's disk; the listing is refused while it is gone, so
    // that nothing is read from, or created on, the disk underneath. No
    // checks when null.
    std::shared_ptr<platform::StorageGuard> storage = nullptr;

    // A state with fresh objects (tests, a headless start).
    static AppState make(std::filesystem::path folder);

    // The current folder, read afresh at each call.
    std::filesystem::path folder() const { return folder_handle->get(); }
    std::filesystem::path catalogue_path() const;
};

}  // namespace vantrel::http_api

// The upload pipeline's handles for one start of the service, the one set
// that the service builds: the HTTP side's (the backup folder, its disk, the
// transfers, the download counter) and the pipeline's own (the commit lock
// and its queue, the upload counter, the idle catalogue connection, the
// library's figures, the tally of kept versions that yielded room). Copies
// share the objects. Any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "catalogue/library_figures.h"
#include "common/shared_handles.h"
#include "http_api/app_state.h"
#include "upload/staging.h"
#include "upload/idle_catalogue.h"
#include "upload/replaced_versions.h"

namespace vantrel::upload {

struct UploadContext {
    // What the router and every other route use too. A request reads the
    // folder once, when it begins.
    http_api::AppState app;
    // The one lock that serialises the moves into staging, staging and
    // commit, and the chores that touch staged or kept files; guards no data
    // of its own. New at each start.
    std::shared_ptr<std::mutex> commit_lock;
    // The parts waiting for commit_lock, served together.
    std::shared_ptr<CommitQueue> commits;
    std::shared_ptr<Counter> bytes_uploaded;
    std::shared_ptr<IdleCatalogue> idle_catalogue;
    // Told of every item committed; none when null.
    std::shared_ptr<catalogue::LibraryTally> library;
    // Told of every kept version that yields room and of every upload
    // refused for lack of room; none when null.
    std::shared_ptr<YieldTally> yields;

    // A context around `app` with a fresh lock, queue and idle connection.
    static UploadContext make(http_api::AppState app, std::shared_ptr<Counter> bytes_uploaded,
                              std::shared_ptr<catalogue::LibraryTally> library, std::shared_ptr<YieldTally> yields);
    // A context with fresh objects on `folder` (tests, benchmarks).
    static UploadContext make(std::filesystem::path folder);
};

}  // namespace vantrel::upload

// POST /upload: receives one part of one item as a multipart body, streams
// the file part to an upload temporary file, checks the fields, moves the
// file into staging and hands it to stage-and-commit.
#pragma once

#include <filesystem>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

#include "catalogue/library_figures.h"
#include "common/shared_handles.h"
#include "http_api/body_consumer.h"
#include "http_api/transfers_in_flight.h"
#include "platform/disk_space.h"
#include "platform/storage_guard.h"
#include "upload/file_ops.h"
#include "upload/idle_catalogue.h"
#include "upload/staging.h"

namespace vantrel::upload {

// What the upload route takes from the started service. Copies share the
// objects.
struct UploadContext {
    std::shared_ptr<SharedFolder> folder;  // read once when a request begins
    // Serialises staging and commit; guards no data of its own. New at each start.
    std::shared_ptr<std::mutex> commit_lock;
    std::shared_ptr<Counter> bytes_uploaded;
    std::shared_ptr<IdleCatalogue> idle_catalogue;
    // Told of every item committed; lists each upload while its body arrives.
    std::shared_ptr<catalogue::LibraryTally> library = nullptr;
    std::shared_ptr<http_api::TransfersInFlight> transfers = nullptr;
    // Looked at before each write; uploads are refused while the folder's
    // disk is gone or read-only. No checks when null.
    std::shared_ptr<platform::StorageGuard> storage = nullptr;
    // The parts waiting for commit_lock, served together; upload_route makes
    // one when none is given.
    std::shared_ptr<CommitQueue> commits = nullptr;

    // A context with fresh objects on `folder` (tests, benchmarks).
    static UploadContext make(std::filesystem::path folder);
};

// True when a body of `declared` bytes leaves room to spare on `space`: a
// margin of 5 % of the file system, at most 64 MiB, stays free for the
// catalogue, the journal and the other uploads.
bool room_for(std::uint64_t declared, const platform::DiskSpace& space);

// The consumer of one upload's body, or an immediate reply: 400 plain text
// for a body that is not multipart/form-data with a boundary, 500 when the
// backup folder cannot be created or the declared length cannot fit in its
// free space (the body is then never read). Called on the connection's strand.
std::variant<std::unique_ptr<http_api::BodyConsumer>, http_api::FixedReply> begin_upload(
    const UploadContext& context, const http_api::BodyRequest& request);

// The same with the file-system calls given (tests inject failures).
std::variant<std::unique_ptr<http_api::BodyConsumer>, http_api::FixedReply> begin_upload(
    const UploadContext& context, const http_api::BodyRequest& request, const FileOps& ops);

// The upload route's consumer factory, for the router.
http_api::BodyConsumerFactory upload_route(UploadContext context);

}  // namespace vantrel::upload

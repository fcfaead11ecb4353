// The upload route's handles for one start of the service, the one set that
// the service builds: the HTTP side's (the backup folder, its disk, the
// transfers, the download counter), the served folder's store, and the
// upload counter. Copies share the objects. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/shared_handles.h"
#include "http_api/app_state.h"
#include "store/committer.h"

namespace vantrel::upload {

// Who sent an upload, as the request's head told: the peer's address and
// its User-Agent, unchecked (for display only, never for a decision).
struct UploadPeer {
    std::string address;
    std::string user_agent;
};

// Hears how each upload ended (the service's backup sessions). Called on the
// blocking pool after a body, or on the connection's thread for an upload
// refused before its body; must not wait for the store.
class UploadEvents {
public:
    virtual ~UploadEvents() = default;
    // A part acknowledged: its file's bytes, whether it counts its item
    // committed (one part per item, even when several commit it together),
    // and whether that commit replaced an original file with other bytes.
    virtual void part_accepted(const UploadPeer& peer, std::uint64_t bytes, bool committed_item,
                               bool replaced_original) = 0;
    // A part refused: its file name as sent ("" when none was read) and the
    // reason as this side knows it, which the phone's reply may not tell.
    virtual void part_refused(const UploadPeer& peer, std::string_view file_name, std::string_view reason) = 0;
};

struct UploadContext {
    // What the router and every other route use too. A request reads the
    // folder once, when it begins.
    http_api::AppState app;
    std::shared_ptr<store::Committer> store;
    std::shared_ptr<Counter> bytes_uploaded;
    // Told of each upload's outcome; none: nobody hears (tests, benchmarks).
    std::shared_ptr<UploadEvents> events = nullptr;

    // A context with a fresh store under the guard of `app`, when it has one,
    // that tells `listener` what happened (tests, benchmarks).
    static UploadContext make(http_api::AppState app, store::StoreListener listener = {});
    // The same on `folder`, with fresh objects.
    static UploadContext make(std::filesystem::path folder, store::StoreListener listener = {});
};

}  // namespace vantrel::upload

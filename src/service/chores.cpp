#include "service/chores.h"

#include <chrono>

#include "catalogue/layout.h"
#include "upload/replaced_versions.h"
#include "upload/staging_expiry.h"

namespace vantrel::service {

void start_chores(ServiceState& state, const std::shared_ptr<std::mutex>& commit_lock) {
    // The uploads' idle connection holds the catalogue of the mount: dropped
    // when the disk goes away, so that its unmount can finish, and when it
    // comes back; the next upload opens the one on the disk that came back.
    auto watch = std::make_shared<StorageWatch>(state.storage(), [&state] {
        if (const auto idle = state.idle_catalogue()) idle->release();
    });
    state.housekeeping().add("backup disk", std::chrono::seconds(2), [watch] { watch->look(); });
    state.housekeeping().add("waiting parts", std::chrono::hours(1),
                             [folder = state.folder(), storage = state.storage(), commit_lock] {
                                 if (storage->check() != platform::StorageCondition::writable) return;
                                 upload::expire_waiting_parts(folder->get(), *commit_lock);
                             });
    state.housekeeping().add("replaced versions", state.environment().replaced_expiry_interval,
                             [folder = state.folder(), storage = state.storage(), commit_lock] {
                                 if (storage->check() != platform::StorageCondition::writable) return;
                                 // Under the commit lock: a commit may be keeping a version meanwhile.
                                 std::lock_guard commits(*commit_lock);
                                 upload::expire_replaced_versions(folder->get(), catalogue::now_unix_seconds());
                             });
}

}  // namespace vantrel::service

#include "store/commit_queue.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace vantrel::store {

void CommitQueue::add(Entry& entry) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(&entry);
}

std::vector<CommitQueue::Entry*> CommitQueue::take(const Entry& own) {
    std::lock_guard lock(mutex_);
    if (own.outcome) return {};
    // Not served yet, so still queued: a holder of the lock serves all it takes.
    assert(std::find(waiting_.begin(), waiting_.end(), &own) != waiting_.end());
    return std::exchange(waiting_, {});
}

std::size_t CommitQueue::size() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void answer_all(const Batch& batch, const Status& failure) {
    for (auto* entry : batch) entry->outcome = Result<Staged>(failure.error());
}

}  // namespace vantrel::store

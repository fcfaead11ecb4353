// The parts waiting for the commit lock. The request that takes the lock
// stages and commits every part queued by then, so that items that finish
// together share their syncs; a request whose part was served meanwhile
// finds its outcome once it has the lock. One queue per commit lock; any
// thread.
//
// An entry's states: queued (add, no outcome) -> taken by the holder of the
// lock (take) -> answered (an outcome, written under the lock). take()
// asserts that an entry it finds unanswered is still queued.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "common/result.h"
#include "store/staged_part.h"

namespace vantrel::store {

class CommitQueue {
public:
    struct Entry {
        const ArrivedPart* part = nullptr;
        std::optional<Result<Staged>> outcome;  // written under the commit lock
        bool name_durable = false;  // its staged name already synced; under the commit lock
        // The one part of its item that counts the item committed, and
        // whether that commit replaced an original; under the commit lock.
        bool counts_item = false;
        bool replaced_original = false;
    };
    // Before taking the commit lock.
    void add(Entry& entry);
    // With the commit lock held: every entry queued so far, `own` among
    // them, or none when `own` was served by an earlier holder of the lock.
    std::vector<Entry*> take(const Entry& own);
    // How many parts wait now (for tests).
    std::size_t size() const;

private:
    mutable std::mutex mutex_;  // guards waiting_
    std::vector<Entry*> waiting_;
};

// The entries that one holder of the commit lock serves.
using Batch = std::vector<CommitQueue::Entry*>;

// Answers every entry of `batch` with `failure`.
void answer_all(const Batch& batch, const Status& failure);

}  // namespace vantrel::store

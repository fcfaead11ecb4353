/*
 * Keeps the list of running transfers in step with the tickets' lifetimes. begin() adds an entry
 * and hands out a ticket holding its iterator, and release() erases that entry; std::list keeps
 * the other iterators valid throughout. The hook fires under the lock, so its calls come in the
 * order of the list's changes.
 */
#include "http_api/transfers_in_flight.h"

namespace vantrel::http_api {

TransferTicket::TransferTicket(std::shared_ptr<TransfersInFlight> registry, std::list<Entry>::iterator entry)
    : registry_(std::move(registry)), entry_(entry) {}

// Moving empties the other ticket's registry_, which makes its later release() do nothing; its
// leftover iterator is never used.
TransferTicket::TransferTicket(TransferTicket&& other) noexcept
    : registry_(std::move(other.registry_)), entry_(other.entry_) {}

TransferTicket& TransferTicket::operator=(TransferTicket&& other) noexcept {
    if (this != &other) {
        // The entry held so far must leave the list first, or nothing could erase it later.
        release();
        registry_ = std::move(other.registry_);
        entry_ = other.entry_;
    }
    return *this;
}

TransferTicket::~TransferTicket() { release(); }

void TransferTicket::release() {
    if (!registry_) return;
    {
        // The lock's scope closes before registry_.reset(), which may destroy the registry along
        // with this mutex.
        std::lock_guard lock(registry_->mutex_);
        registry_->entries_.erase(entry_);
        if (registry_->entries_.empty() && registry_->activity_hook_) registry_->activity_hook_(false);
    }
    registry_.reset();
}

void TransferTicket::add(std::uint64_t bytes) {
    if (registry_) entry_->bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void TransferTicket::set_name(std::string name) {
    if (!registry_) return;
    std::lock_guard lock(registry_->mutex_);
    entry_->name = std::move(name);
}

TransferTicket TransfersInFlight::begin(TransferDirection direction, std::string name,
                                        std::optional<std::uint64_t> total) {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(direction, std::move(name), total);
    // A size of 1 just after adding means the list was empty, so a second concurrent transfer does
    // not call the hook again.
    if (entries_.size() == 1 && activity_hook_) activity_hook_(true);
    return TransferTicket(shared_from_this(), std::prev(entries_.end()));
}

void TransfersInFlight::set_activity_hook(ActivityHook hook) {
    // Declared before the lock so that it is destroyed after unlocking: the old hook's captures
    // are released outside the mutex.
    ActivityHook replaced;
    std::lock_guard lock(mutex_);
    replaced = std::move(activity_hook_);
    activity_hook_ = std::move(hook);
    if (activity_hook_) activity_hook_(!entries_.empty());
}

std::vector<TransferProgress> TransfersInFlight::list() const {
    std::lock_guard lock(mutex_);
    std::vector<TransferProgress> listed;
    listed.reserve(entries_.size());
    for (const auto& entry : entries_) {
        listed.push_back({entry.direction, entry.name, entry.bytes.load(std::memory_order_relaxed), entry.total});
    }
    return listed;
}

}  // namespace vantrel::http_api

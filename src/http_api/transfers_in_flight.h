// The uploads and downloads in progress, for the window: each one's
// direction, file name, bytes so far and declared size. A transfer is listed
// while its ticket lives; the ticket's owner adds the bytes as they pass.
// One activity hook hears when the list turns from empty to busy and back
// (the service keeps the computer awake meanwhile). Any thread; adding bytes
// takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::http_api {

enum class TransferDirection { upload, download };

struct TransferProgress {
    TransferDirection direction = TransferDirection::upload;
    std::string name;  // empty until known
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> total;  // absent when not declared
};

class TransfersInFlight;

// Lists one transfer from its creation until it is destroyed. A default
// ticket lists nothing and ignores what it is told. Move-only.
class TransferTicket {
public:
    TransferTicket() = default;
    TransferTicket(TransferTicket&& other) noexcept;
    TransferTicket& operator=(TransferTicket&& other) noexcept;
    ~TransferTicket();

    void add(std::uint64_t bytes);
    void set_name(std::string name);

private:
    friend class TransfersInFlight;
    struct Entry;
    TransferTicket(std::shared_ptr<TransfersInFlight> registry, std::list<Entry>::iterator entry);
    void release();

    std::shared_ptr<TransfersInFlight> registry_;
    std::list<Entry>::iterator entry_;
};

struct TransferTicket::Entry {
    Entry(TransferDirection way, std::string first_name, std::optional<std::uint64_t> declared)
        : direction(way), name(std::move(first_name)), total(declared) {}
    const TransferDirection direction;
    std::string name;  // guarded by the registry's mutex
    std::atomic<std::uint64_t> bytes{0};
    const std::optional<std::uint64_t> total;
};

class TransfersInFlight : public std::enable_shared_from_this<TransfersInFlight> {
public:
    static std::shared_ptr<TransfersInFlight> make() { return std::shared_ptr<TransfersInFlight>(new TransfersInFlight); }

    TransferTicket begin(TransferDirection direction, std::string name, std::optional<std::uint64_t> total);
    // Oldest first.
    std::vector<TransferProgress> list() const;

    // Called with true when the first transfer begins and with false when
    // the last one ends, under this registry's lock and on the thread of the
    // transfer: it must return at once and must not call back into the
    // registry. Setting a hook calls it once with the state now; an empty
    // hook removes it, and once set_activity_hook returns the old hook is
    // not running and never runs again.
    using ActivityHook = std::function<void(bool busy)>;
    void set_activity_hook(ActivityHook hook);

private:
    friend class TransferTicket;
    TransfersInFlight() = default;

    // Guards the list, each entry's name and the hook; the byte counts are
    // atomics.
    mutable std::mutex mutex_;
    std::list<TransferTicket::Entry> entries_;
    ActivityHook activity_hook_;
};

}  // namespace vantrel::http_api

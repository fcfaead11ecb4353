// The handles that the service shares with the servers it starts: the backup
// folder chosen in the window and the transfer counters. Each is held through
// a shared pointer; every holder sees the same object. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>

namespace vantrel {

// The backup folder chosen in the window. A request copies it once when it
// begins; a change is seen by the next request.
class SharedFolder {
public:
    std::filesystem::path get() const {
        std::lock_guard lock(mutex_);
        return path_;
    }
    void set(std::filesystem::path path) {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
    }

private:
    mutable std::mutex mutex_;  // guards path_; held only to copy or replace it
    std::filesystem::path path_;
};

// A byte counter that only grows.
using Counter = std::atomic<std::uint64_t>;

}  // namespace vantrel

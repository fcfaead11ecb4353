// Waits for a condition that other threads make true, polling it until a
// deadline, so that a test does not depend on how busy the machine is.
// Returns whether the condition held in time. Any thread.
#pragma once

#include <chrono>
#include <thread>

namespace vantrel::testing {

inline constexpr std::chrono::seconds generous_deadline{20};

template <typename Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration deadline = generous_deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vantrel::testing

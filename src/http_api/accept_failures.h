// What the listener does after a failed accept: how long it pauses before the
// next try (a backoff that doubles from 50 ms up to 1 s and starts again after
// a success) and which failures reach the log (at most one line a second,
// carrying the count of the failures left out since the line before).
// Plain state, no clock of its own; the listener's strand calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::http_api {

inline constexpr std::chrono::milliseconds first_accept_pause{50};
inline constexpr std::chrono::milliseconds longest_accept_pause{1000};
inline constexpr std::chrono::milliseconds accept_log_interval{1000};

class AcceptFailures {
public:
    using Clock = std::chrono::steady_clock;

    struct Decision {
        std::chrono::milliseconds pause;
        // The text after "接受连接失败: ", when this failure is logged.
        std::optional<std::string> log_text;
    };

    // A failed accept at `now` with the system's wording of the error.
    Decision on_failure(Clock::time_point now, const std::string& error_text);
    // An accepted connection: the next failure pauses briefly again. After
    // failures, returns the count of those not logged since the last line,
    // so that the recovery can be logged with it.
    std::optional<std::uint64_t> on_success();

private:
    bool failing_ = false;  // a failure since the last success
    std::chrono::milliseconds next_pause_ = first_accept_pause;
    std::optional<Clock::time_point> last_logged_;
    std::uint64_t left_out_ = 0;
};

}  // namespace vantrel::http_api

/*
 * Tracks the pause and the log limit separately, so a failure kept out of the log still lengthens
 * the next pause.
 */
#include "http_api/accept_failures.h"

#include <algorithm>

namespace vantrel::http_api {

AcceptFailures::Decision AcceptFailures::on_failure(Clock::time_point now, const std::string& error_text) {
    // Takes the pause before it is doubled, so successive failures wait 50, 100, 200, 400, 800 and
    // then 1000 ms.
    Decision decision{next_pause_, std::nullopt};
    failing_ = true;
    next_pause_ = std::min(next_pause_ * 2, longest_accept_pause);
    if (last_logged_ && now - *last_logged_ < accept_log_interval) {
        ++left_out_;
        return decision;
    }
    std::string text = error_text;
    if (left_out_ > 0) text += "（自上一条以来另有 " + std::to_string(left_out_) + " 次失败未记录）";
    decision.log_text = std::move(text);
    last_logged_ = now;
    left_out_ = 0;
    return decision;
}

std::optional<std::uint64_t> AcceptFailures::on_success() {
    next_pause_ = first_accept_pause;
    if (!failing_) return std::nullopt;
    failing_ = false;
    // May be 0, which still reports a recovery; last_logged_ is kept, so the log limit outlasts a
    // success.
    const auto count = left_out_;
    left_out_ = 0;
    return count;
}

}  // namespace vantrel::http_api

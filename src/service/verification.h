// The running service's verifier: a thread of its own, one per start, that
// reads the stored files back and compares them with their hashes
// (store::run_verify_pass), at the idle I/O priority, waiting while any
// transfer is in flight. It goes on with a pass a restart cut short at once,
// and starts a new one when the last finished longer ago than the interval
// (a day). A pass that pauses (a file it could not read, the disk gone) is
// taken up again after the retry time. At the end of a pass that did not
// brake, its damaged files go to the damage hook; a braked pass goes to the
// brake hook and nothing else. It never throws; failures are logged
// ("校验: …", target vantrel_lib::verify).
//
// States: stopped (no thread) -> idle (waiting for the next pass) <->
// reading (a pass in progress) -> paused (waiting to go on) / braked (the
// last pass braked; until the next begins) -> stopped by stop(), which ends
// a file in progress between two chunks. Any thread may call overview().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/verify_progress.h"
#include "http_api/transfers_in_flight.h"

namespace vantrel::service {

// The words the window shows for the files compared only with their own
// first read.
inline constexpr std::string_view baseline_label = "基线（未曾校验）";

using DamageHook = std::function<void(const std::filesystem::path& folder,
                                      const std::vector<catalogue::DamagedFile>& damaged)>;
using BrakeHook = std::function<void(const std::filesystem::path& folder, const catalogue::VerifyPass& pass)>;

struct VerificationSettings {
    std::chrono::milliseconds interval = std::chrono::hours(24);
    std::chrono::milliseconds retry_time = std::chrono::minutes(10);
    // From the start until the first look, so that the start's own work
    // (checks, the library's count) has the disk first.
    std::chrono::milliseconds first_delay = std::chrono::minutes(1);
    std::shared_ptr<http_api::TransfersInFlight> transfers;
    DamageHook on_damage_found;
    BrakeHook on_brake;
};

class Verification {
public:
    Verification() = default;
    ~Verification();
    Verification(const Verification&) = delete;
    Verification& operator=(const Verification&) = delete;

    // Starts the thread on `folder`; one running before is stopped first.
    void start(std::filesystem::path folder, VerificationSettings settings);
    // Ends the thread, a file in progress between two chunks; its pass is
    // kept and goes on after the next start.
    void stop();

    // The answer of `get_verification`: "state" ("stopped", "idle",
    // "reading", "paused", "braked"), "reason" (a pause's), "current" (the
    // pass in progress: "done" of "total" files), "last" (the last finished
    // pass: when, its counts, "baseline_label"), "damaged" (the last pass's
    // damaged files: "place", "item_id", "expected", "found").
    nlohmann::ordered_json overview() const;

private:
    enum class Phase { stopped, idle, reading, paused, braked };
    void loop(std::filesystem::path folder, VerificationSettings settings);
    // One look: a pass run to its end or its pause; the time to wait before
    // the next look.
    std::chrono::milliseconds look(const std::filesystem::path& folder, const VerificationSettings& settings);
    // Waits for `time` or a stop; false on a stop.
    bool wait(std::chrono::milliseconds time);
    void wait_for_quiet_transfers(const VerificationSettings& settings);
    void set_phase(Phase phase, std::string reason = {});

    // Guards everything below but the thread: the loop writes the figures,
    // overview() reads them, stop() sets stopping_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    Phase phase_ = Phase::stopped;
    std::string reason_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    std::optional<std::int64_t> current_started_at_;
    std::optional<catalogue::VerifyPass> last_;

    // Held through start() and stop(), so that they take turns; taken before mutex_.
    std::mutex turn_;
    std::thread thread_;
};

}  // namespace vantrel::service

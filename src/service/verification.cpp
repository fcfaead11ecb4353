/*
 * Runs the verifier's thread and keeps the figures that overview() reports. start() hands the
 * folder and settings to loop(), which alternates between a wait that a stop can interrupt and
 * look(). look() decides whether a pass is due, runs it and returns the time until the next look.
 * The figures are shared under mutex_, which is not held during the pass, the hooks or a join,
 * because the thread takes it itself. The progress of a pass is read from the folder's catalogue
 * database at each look.
 */
#include "service/verification.h"

#include <atomic>
#include <exception>
#include <utility>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "logging/log.h"
#include "platform/io_priority.h"
#include "store/verifier.h"

namespace vantrel::service {

namespace {

constexpr auto target = logging::Target::verify;
// How often a verifier waiting for quiet transfers looks again.
constexpr auto transfers_look_every = std::chrono::milliseconds(200);

// Indexed by the value of Phase, so the names must stand in the enum's order: paused is 3 and
// gives "paused".
std::string_view phase_name(int phase) {
    static constexpr std::string_view names[] = {"stopped", "idle", "reading", "paused", "braked"};
    return names[phase];
}

nlohmann::ordered_json damaged_json(const std::vector<catalogue::DamagedFile>& damaged) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& file : damaged) {
        // Each inner pair begins with a string, so nlohmann::json makes an object of the braces,
        // not an array.
        list.push_back({{"place", file.place},
                        {"item_id", file.item_id ? nlohmann::ordered_json(*file.item_id) : nullptr},
                        {"expected", file.expected},
                        {"found", file.found}});
    }
    return list;
}

}  // namespace

Verification::~Verification() { stop(); }

void Verification::start(std::filesystem::path folder, VerificationSettings settings) {
    std::lock_guard turn(turn_);
    if (thread_.joinable()) {
        {
            // mutex_ is let go again before the join: the old thread needs it to see stopping_,
            // and holding it here would block both.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    {
        std::lock_guard lock(mutex_);
        // Reset only after the old thread is joined, which might otherwise miss its stop, and
        // before the new one starts, whose first wait would otherwise end at once.
        stopping_ = false;
        phase_ = Phase::idle;
        reason_.clear();
    }
    thread_ = std::thread([this, folder = std::move(folder), settings = std::move(settings)]() mutable {
        loop(std::move(folder), std::move(settings));
    });
}

void Verification::stop() {
    std::lock_guard turn(turn_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Set after the join, since the loop may write a phase until it ends. last_ is kept, so
    // overview() still shows the last pass while stopped.
    std::lock_guard lock(mutex_);
    phase_ = Phase::stopped;
    reason_.clear();
}

bool Verification::wait(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value, hence the negation. It tests the predicate before
    // sleeping, so a stop requested between two waits is not missed.
    return !wake_.wait_for(lock, time, [this] { return stopping_; });
}

void Verification::set_phase(Phase phase, std::string reason) {
    std::lock_guard lock(mutex_);
    phase_ = phase;
    reason_ = std::move(reason);
}

void Verification::wait_for_quiet_transfers(const VerificationSettings& settings) {
    if (!settings.transfers) return;
    // Uploads keep their speed: the verifier reads between them only.
    while (!settings.transfers->list().empty()) {
        // A stop also ends this wait; the pass learns of it through stop_requested, not from here.
        if (!wait(transfers_look_every)) return;
    }
}

void Verification::loop(std::filesystem::path folder, VerificationSettings settings) {
    if (auto idle = platform::use_idle_io_priority(); !idle) {
        logging::warn(target, "校验: 无法降低读取的优先级: {}", idle.error().message);
    }
    auto next = settings.first_delay;
    while (wait(next)) {
        try {
            next = look(folder, settings);
        } catch (const std::exception& error) {
            // Exceptions from a pass or a hook end here; one that left the thread's function would
            // terminate the process.
            logging::error(target, "校验: 意外错误: {}", error.what());
            set_phase(Phase::paused, error.what());
            next = settings.retry_time;
        }
    }
}

std::chrono::milliseconds Verification::look(const std::filesystem::path& folder,
                                             const VerificationSettings& settings) {
    // The connection lives for one look only and is not kept open over the wait that follows.
    auto connection = catalogue::open_conn(catalogue::catalogue_path(folder));
    if (!connection) {
        logging::warn(target, "校验: 无法打开目录数据库: {}", connection.error().message);
        set_phase(Phase::paused, connection.error().message);
        return settings.retry_time;
    }
    if (auto made = catalogue::ensure_verify_tables(*connection); !made) {
        logging::warn(target, "校验: 无法准备校验进度表: {}", made.error().message);
        set_phase(Phase::paused, made.error().message);
        return settings.retry_time;
    }
    auto current = catalogue::read_current_pass(*connection);
    auto last = catalogue::read_last_pass(*connection);
    if (!current || !last) {
        const auto& error = !current ? current.error() : last.error();
        logging::warn(target, "校验: 无法读取校验进度: {}", error.message);
        set_phase(Phase::paused, error.message);
        return settings.retry_time;
    }
    {
        std::lock_guard lock(mutex_);
        // Published before the check whether a pass is due, so that after a restart the window has
        // the last result while the thread idles.
        last_ = *last;
    }
    const auto now = catalogue::now_unix_seconds();
    // Only without an unfinished pass is the interval asked about. With a day's interval, a pass
    // finished at 1000000 is due at 1086400; a look at 1080000 waits 6400 seconds.
    if (!*current && *last && (*last)->finished_at) {
        const auto due = *(*last)->finished_at + std::chrono::duration_cast<std::chrono::seconds>(settings.interval).count();
        if (due > now) {
            set_phase((*last)->braked ? Phase::braked : Phase::idle);
            // The cap matters when the clock was set back: a finish that seems two days ahead
            // would mean three days' wait, and becomes one interval.
            return std::min<std::chrono::milliseconds>(std::chrono::seconds(due - now), settings.interval);
        }
    }

    if (!*current) logging::info(target, "校验: 开始新一轮");
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::reading;
        reason_.clear();
        // A resumed pass keeps its recorded start; a new one shows the time of this look.
        current_started_at_ = *current ? std::optional((*current)->started_at) : std::optional(now);
        done_ = 0;
        total_ = 0;
    }
    store::VerifyOptions options;
    // Takes mutex_, as on_file does, so the pass must be run without holding it.
    options.stop_requested = [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    options.before_file = [&] {
        wait_for_quiet_transfers(settings);
        std::this_thread::yield();
    };
    options.on_file = [this](const store::FileDone& done) {
        std::lock_guard lock(mutex_);
        done_ = done.position;
        total_ = done.total;
    };
    auto outcome = store::run_verify_pass(folder, *connection, options);
    if (!outcome) {
        logging::error(target, "校验: 失败: {}", outcome.error().message);
        set_phase(Phase::paused, outcome.error().message);
        return settings.retry_time;
    }
    {
        std::lock_guard lock(mutex_);
        done_ = outcome->position;
        total_ = outcome->total;
    }
    if (!outcome->finished) {
        // No phase is set here: stop() sets it after the join. The returned time has no effect, as
        // the loop's next wait sees stopping_ and ends.
        if (outcome->paused == store::NoVerdict::stopped) return settings.retry_time;
        logging::info(target, "校验: 暂停（{}）: {}", store::describe(outcome->paused), outcome->pause_detail);
        set_phase(Phase::paused, std::string(store::describe(outcome->paused)));
        return settings.retry_time;
    }

    const auto& pass = outcome->pass;
    {
        // Result, progress and phase change under one lock, so overview() cannot show a finished
        // pass as still in progress.
        std::lock_guard lock(mutex_);
        last_ = pass;
        current_started_at_.reset();
        phase_ = pass.braked ? Phase::braked : Phase::idle;
    }
    logging::info(target, "校验: 本轮完成: 读取 {} 个文件，校验无误 {} 个，{} {} 个，损坏 {} 个，无法读取 {} 个",
                  pass.files_read, pass.verified, baseline_label, pass.baselined, pass.damaged.size(),
                  pass.unreadable);
    if (pass.braked) {
        logging::error(target,
                       "校验: 很多文件与记录不符（{} 个，共读取 {} 个），可能是磁盘故障、数据线问题或 Vantrel 的错误；"
                       "未做任何改动",
                       pass.damaged.size(), pass.files_read);
        // The hooks run on this thread without mutex_. They may call overview(), but not start()
        // or stop(), which would join the thread they run on.
        if (settings.on_brake) settings.on_brake(folder, pass);
    } else if (!pass.damaged.empty()) {
        for (const auto& file : pass.damaged) {
            logging::error(target, "校验: 文件已损坏: {}（记录 {}，读到 {}）", file.place, file.expected, file.found);
        }
        if (settings.on_damage_found) settings.on_damage_found(folder, pass.damaged);
    }
    return settings.interval;
}

nlohmann::ordered_json Verification::overview() const {
    // Held for the whole answer, so that its parts belong to the same moment.
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json answer;
    answer["state"] = phase_name(static_cast<int>(phase_));
    answer["reason"] = reason_.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(reason_);
    // A paused pass is still shown with how far it came; after a stop its start may still be set,
    // hence the test of the phase.
    if (phase_ != Phase::stopped && current_started_at_) {
        answer["current"] = {{"started_at", *current_started_at_}, {"done", done_}, {"total", total_}};
    } else {
        answer["current"] = nullptr;
    }
    if (last_) {
        answer["last"] = {{"started_at", last_->started_at},
                          {"finished_at", last_->finished_at ? nlohmann::ordered_json(*last_->finished_at) : nullptr},
                          {"files_read", last_->files_read},
                          {"verified", last_->verified},
                          {"baseline", last_->baselined},
                          {"baseline_label", baseline_label},
                          {"damaged", last_->damaged.size()},
                          {"unreadable", last_->unreadable},
                          {"braked", last_->braked}};
        answer["damaged"] = damaged_json(last_->damaged);
    } else {
        answer["last"] = nullptr;
        answer["damaged"] = nlohmann::ordered_json::array();
    }
    return answer;
}

}  // namespace vantrel::service

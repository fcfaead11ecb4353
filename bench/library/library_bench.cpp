// Times the library overview on a backup folder, for bench/library/measure.py:
// the window's get_library_overview command (through the command table, JSON
// text included) beside the same figures read with SQL on every poll, the
// one-off count when the folder is served, the tally's memory and what a
// commit adds to it. Serves the folder on 127.0.0.1 (an ephemeral port) and
// prints the figures as one JSON object; exits 1 with a message on failure.
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/library_figures.h"
#include "catalogue/sqlite.h"
#include "logging/log.h"
#include "service/commands.h"
#include "service/window_figures.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    fs::path folder;
    int polls = 2000;
    int peer_polls = 300;
    int counts = 5;
    int records = 20000;
};

// ---- timing ----

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Median, 99th percentile (nearest rank) and largest of the samples, in the
// samples' unit times `scale`.
nlohmann::ordered_json summary(std::vector<double> samples, double scale) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double share) {
        const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(samples.size())));
        return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1] * scale;
    };
    const std::size_t middle = samples.size() / 2;
    const double median =
        samples.size() % 2 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
    return {{"median", median * scale}, {"p99", at(0.99)}, {"max", samples.back() * scale},
            {"samples", samples.size()}};
}

// Runs `once` `warm_up` times untimed, then `runs` times timed (seconds
// each); stops at the first failure.
Result<std::vector<double>> timed_runs(int warm_up, int runs, const std::function<Status()>& once) {
    for (int i = 0; i < warm_up; ++i) {
        if (auto done = once(); !done) return done.error();
    }
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto done = once();
        samples.push_back(seconds_since(start));
        if (!done) return done.error();
    }
    return samples;
}

// ---- memory ----

struct Memory {
    std::uint64_t heap_bytes = 0;  // allocated and not freed, every arena
    std::uint64_t rss_bytes = 0;
};

Memory memory_now() {
    malloc_trim(0);  // so that freed pages leave the resident set
    const struct mallinfo2 info = mallinfo2();
    Memory memory;
    memory.heap_bytes = info.uordblks + info.hblkhd;
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size_pages = 0;
    std::uint64_t resident_pages = 0;
    statm >> size_pages >> resident_pages;
    memory.rss_bytes = resident_pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return memory;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The system's load over the last minute, to judge how much other work ran.
double load_average() {
    std::ifstream loadavg("/proc/loadavg");
    double one_minute = 0;
    loadavg >> one_minute;
    return one_minute;
}

// ---- the service ----

service::ServiceEnvironment loopback_environment() {
    service::ServiceEnvironment environment = service::ServiceEnvironment::system();
    environment.find_lan_ip = [] { return std::optional<std::string>("127.0.0.1"); };
    environment.keep_awake = nullptr;  // no sleep inhibitor for a benchmark
    environment.listen_address = "127.0.0.1";
    environment.listen_port = 0;
    return environment;
}

Status serve(service::ServiceState& state, const fs::path& folder) {
    auto chosen = service::dispatch_command(state, "set_folder", {{"path", folder.string()}});
    if (!chosen) return chosen.error().with_context("set_folder");
    auto started = service::dispatch_command(state, "start_service", {});
    if (!started) return started.error().with_context("start_service");
    auto outcome = state.listener_outcome();
    if (!outcome) return Error{"start_service spawned no server"};
    state.wait_for_library_count();  // the window shows the figures once counted
    return outcome->get();
}

Result<std::string> overview_text(service::ServiceState& state) {
    auto answer = service::dispatch_command(state, "get_library_overview", {});
    if (!answer) return answer.error();
    return answer->dump();
}

// ---- the peer: the figures read with SQL on every poll ----

constexpr std::string_view peer_kinds_sql = "SELECT origin_type, COUNT(*) FROM files GROUP BY origin_type";
constexpr std::string_view peer_newest_sql =
    "SELECT id, origin_type, compressed, subdir, CAST(strftime('%s', updated_at) AS INTEGER)"
    " FROM files ORDER BY updated_at DESC LIMIT 8";
constexpr std::string_view peer_latest_sql =
    "SELECT CAST(strftime('%s', MAX(updated_at)) AS INTEGER) FROM files";

Status each_row(catalogue::Connection& connection, std::string_view sql,
                const std::function<Status(const catalogue::Statement&)>& row) {
    auto statement = connection.prepare(sql);
    if (!statement) return statement.error();
    for (;;) {
        auto step = statement->step();
        if (!step) return step.error();
        if (*step == catalogue::Statement::Step::done) return {};
        if (auto taken = row(*statement); !taken) return taken;
    }
}

Status read_kinds(catalogue::Connection& connection, catalogue::LibraryFigures& figures) {
    return each_row(connection, peer_kinds_sql, [&](const catalogue::Statement& row) -> Status {
        auto type = row.column_text_or_null(0);
        if (!type) return type.error();
        const auto count = static_cast<std::uint64_t>(row.column_int64(1));
        figures.items += count;
        switch (catalogue::item_kind_of(type->value_or(""))) {
            case catalogue::ItemKind::photo: figures.photos += count; break;
            case catalogue::ItemKind::video: figures.videos += count; break;
            case catalogue::ItemKind::live_photo: figures.live_photos += count; break;
            case catalogue::ItemKind::other: figures.other_items += count; break;
        }
        return {};
    });
}

Status read_newest(catalogue::Connection& connection, catalogue::LibraryFigures& figures) {
    return each_row(connection, peer_newest_sql, [&](const catalogue::Statement& row) -> Status {
        auto id = row.column_text(0);
        auto type = row.column_text_or_null(1);
        auto compressed = row.column_text_or_null(2);
        auto subdir = row.column_text_or_null(3);
        if (!id || !type || !compressed || !subdir) return Error{"unreadable newest row"};
        catalogue::LibraryItem item;
        item.id = std::move(*id);
        item.kind = catalogue::item_kind_of(type->value_or(""));
        if (*compressed && !(*compressed)->empty()) {
            const std::string month = subdir->value_or("");
            item.preview = month.empty() ? **compressed : month + "/" + **compressed;
        }
        item.backed_up_at = row.column_int64(4);
        figures.newest.push_back(std::move(item));
        return {};
    });
}

Status read_latest(catalogue::Connection& connection, catalogue::LibraryFigures& figures) {
    return each_row(connection, peer_latest_sql, [&](const catalogue::Statement& row) -> Status {
        if (!row.column_is_null(0)) figures.newest_at = row.column_int64(0);
        return {};
    });
}

// The three queries on `connection`; total_bytes stays 0, as SQL cannot know it.
Result<catalogue::LibraryFigures> peer_figures(catalogue::Connection& connection) {
    catalogue::LibraryFigures figures;
    if (auto read = read_kinds(connection, figures); !read) return read.error();
    if (auto read = read_newest(connection, figures); !read) return read.error();
    if (auto read = read_latest(connection, figures); !read) return read.error();
    return figures;
}

// One poll of the peer: open, query, close, and the same JSON text.
Result<std::string> peer_poll_fresh(const fs::path& folder) {
    auto connection = catalogue::open_conn(catalogue::catalogue_path(folder));
    if (!connection) return connection.error();
    auto figures = peer_figures(*connection);
    if (!figures) return figures.error();
    return service::to_json(*figures).dump();
}

Result<std::string> peer_poll_held(catalogue::Connection& connection) {
    auto figures = peer_figures(connection);
    if (!figures) return figures.error();
    return service::to_json(*figures).dump();
}

// True when the peer's figures are the tally's, bytes and revision aside.
bool same_figures(const catalogue::LibraryFigures& peer, const catalogue::LibraryFigures& ours) {
    const auto ids = [](const catalogue::LibraryFigures& figures) {
        std::vector<std::string> list;
        for (const auto& item : figures.newest) list.push_back(item.id + "|" + item.preview.value_or("-"));
        return list;
    };
    return peer.items == ours.items && peer.photos == ours.photos && peer.videos == ours.videos &&
           peer.live_photos == ours.live_photos && peer.other_items == ours.other_items &&
           peer.newest_at == ours.newest_at && ids(peer) == ids(ours);
}

// ---- what a per-poll total would add: a stat of every stored file ----

Result<std::vector<std::string>> stored_file_paths(const fs::path& folder) {
    auto connection = catalogue::open_conn(catalogue::catalogue_path(folder));
    if (!connection) return connection.error();
    std::vector<std::string> paths;
    const fs::path origin = folder / catalogue::origin_dir_name;
    const fs::path compressed = folder / catalogue::compressed_dir_name;
    auto read = each_row(*connection, "SELECT image_path, video_path, compressed, subdir FROM files",
                         [&](const catalogue::Statement& row) -> Status {
                             auto subdir = row.column_text_or_null(3);
                             if (!subdir) return subdir.error();
                             for (int column = 0; column < 3; ++column) {
                                 auto name = row.column_text_or_null(column);
                                 if (!name) return name.error();
                                 if (!*name || (*name)->empty()) continue;
                                 const fs::path& kind_dir = column == 2 ? compressed : origin;
                                 paths.push_back((kind_dir / subdir->value_or("") / **name).string());
                             }
                             return {};
                         });
    if (!read) return read.error();
    return paths;
}

std::uint64_t stat_all(const std::vector<std::string>& paths) {
    std::uint64_t bytes = 0;
    for (const auto& path : paths) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) bytes += static_cast<std::uint64_t>(info.st_size);
    }
    return bytes;
}

// ---- a commit's cost on the tally ----

// `count` items of one byte each, backed up one second apart after `after`;
// with `ids` their ids are those, otherwise fresh ones.
std::vector<catalogue::LibraryItem> commit_items(int count, std::int64_t after, const std::vector<std::string>& ids) {
    std::vector<catalogue::LibraryItem> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        catalogue::LibraryItem item;
        item.id = ids.empty() ? "BENCH_" + std::to_string(i) : ids[static_cast<std::size_t>(i) % ids.size()];
        item.kind = catalogue::ItemKind::live_photo;
        item.preview = "2030-01/" + item.id + ".JPG";
        item.bytes = 3;
        item.backed_up_at = after + i + 1;
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<double> time_records(catalogue::LibraryTally& tally, const fs::path& folder,
                                 std::vector<catalogue::LibraryItem> items) {
    std::vector<double> samples;
    samples.reserve(items.size());
    for (auto& item : items) {
        const auto start = Clock::now();
        tally.record(folder, std::move(item));
        samples.push_back(seconds_since(start));
    }
    return samples;
}

// ---- the run ----

using Figures = nlohmann::ordered_json;

// The one-off count: the memory its result takes once held, then its time
// with warm caches.
Status measure_count(catalogue::LibraryTally& tally, const fs::path& folder, int counts, Figures& out) {
    const Memory before = memory_now();
    tally.begin_count(folder);  // drops the figures held
    const Memory cleared = memory_now();
    auto count = catalogue::count_library(folder);
    if (!count) return count.error().with_context("count_library");
    tally.adopt(std::move(*count));
    const Memory adopted = memory_now();
    out["memory"] = {{"rss_with_tally_mib", mib(before.rss_bytes)},
                     {"rss_without_tally_mib", mib(cleared.rss_bytes)},
                     {"rss_after_adopt_mib", mib(adopted.rss_bytes)},
                     {"heap_without_tally_mib", mib(cleared.heap_bytes)},
                     {"heap_after_adopt_mib", mib(adopted.heap_bytes)}};
    auto samples = timed_runs(1, counts, [&]() -> Status {
        auto again = catalogue::count_library(folder);
        if (!again) return again.error();
        return {};
    });
    if (!samples) return samples.error().with_context("count_library");
    out["count_library_ms"] = summary(*samples, 1e3);
    return {};
}

// The command per poll, as the window pays it.
Status measure_overview(service::ServiceState& state, int polls, Figures& out) {
    std::size_t answer_bytes = 0;
    auto samples = timed_runs(200, polls, [&]() -> Status {
        auto text = overview_text(state);
        if (!text) return text.error();
        answer_bytes = text->size();
        return {};
    });
    if (!samples) return samples.error().with_context("get_library_overview");
    out["overview_us"] = summary(*samples, 1e6);
    out["overview_bytes"] = answer_bytes;
    return {};
}

// Each of the peer's queries alone on `connection`, to show where its time goes.
Status measure_peer_queries(catalogue::Connection& connection, int polls, Figures& out) {
    using Reader = Status (*)(catalogue::Connection&, catalogue::LibraryFigures&);
    const std::pair<const char*, Reader> queries[] = {
        {"kinds", read_kinds}, {"newest", read_newest}, {"latest", read_latest}};
    for (const auto& [name, read] : queries) {
        auto samples = timed_runs(1, polls, [&]() -> Status {
            catalogue::LibraryFigures figures;
            return read(connection, figures);
        });
        if (!samples) return samples.error().with_context(name);
        out["peer_query_us"][name] = summary(*samples, 1e6);
    }
    return {};
}

// The peer on the same catalogue, a fresh connection per poll and one held
// open, polled alternately so that the machine's other work weighs on both
// alike; its figures are checked against the tally's first.
Status measure_peer(const catalogue::LibraryTally& tally, const fs::path& folder, int polls, Figures& out) {
    auto held = catalogue::open_conn(catalogue::catalogue_path(folder));
    if (!held) return held.error().with_context("opening the catalogue");
    const auto peer = peer_figures(*held);
    if (!peer) return peer.error().with_context("peer figures");
    out["peer_agrees"] = same_figures(*peer, *tally.figures());
    std::vector<double> fresh;
    std::vector<double> kept;
    bool fresh_turn = true;
    auto samples = timed_runs(10, 2 * polls, [&]() -> Status {
        fresh_turn = !fresh_turn;
        auto text = fresh_turn ? peer_poll_fresh(folder) : peer_poll_held(*held);
        if (!text) return text.error();
        return {};
    });
    if (!samples) return samples.error().with_context("peer poll");
    // The warm-up took an even number of turns: the timed ones start with a held poll.
    for (std::size_t i = 0; i < samples->size(); ++i) (i % 2 ? fresh : kept).push_back((*samples)[i]);
    out["peer_fresh_us"] = summary(fresh, 1e6);
    out["peer_held_us"] = summary(kept, 1e6);
    return measure_peer_queries(*held, polls / 10 + 1, out);
}

// What a total per poll would add: a stat of every stored file.
Status measure_stats(const catalogue::LibraryTally& tally, const fs::path& folder, Figures& out) {
    const auto paths = stored_file_paths(folder);
    if (!paths) return paths.error().with_context("reading the stored names");
    std::uint64_t bytes = 0;
    auto samples = timed_runs(1, 3, [&]() -> Status {
        bytes = stat_all(*paths);
        return {};
    });
    if (!samples) return samples.error();
    out["stat_all_ms"] = summary(*samples, 1e3);
    out["stat_files"] = paths->size();
    out["stat_bytes_agree"] = bytes == tally.figures()->total_bytes;
    return {};
}

// A commit's cost on the tally: new items, then the same items replaced.
void measure_records(catalogue::LibraryTally& tally, const fs::path& folder, int records, Figures& out) {
    const std::int64_t latest = tally.figures()->newest_at.value_or(0);
    auto fresh = commit_items(records, latest, {});
    std::vector<std::string> ids;
    for (const auto& item : fresh) ids.push_back(item.id);
    out["record_new_us"] = summary(time_records(tally, folder, std::move(fresh)), 1e6);
    out["record_replace_us"] = summary(time_records(tally, folder, commit_items(records, latest + records, ids)), 1e6);
    out["items_after_records"] = tally.figures()->items;
}

Result<Figures> measure(const Options& options) {
    Figures out;
    out["sqlite_version"] = sqlite3_libversion();
    out["load_before"] = load_average();
    service::ServiceState state(loopback_environment());
    const auto start = Clock::now();
    if (auto served = serve(state, options.folder); !served) return served.error().with_context("serving the folder");
    out["start_service_s"] = seconds_since(start);

    const fs::path folder = state.folder()->get();
    auto& tally = *state.library();
    const auto counted = tally.figures();
    if (!counted) return Error{"the library was not counted"};
    out["items"] = counted->items;
    out["total_bytes"] = counted->total_bytes;

    if (auto done = measure_count(tally, folder, options.counts, out); !done) return done.error();
    if (auto done = measure_overview(state, options.polls, out); !done) return done.error();
    if (auto done = measure_peer(tally, folder, options.peer_polls, out); !done) return done.error();
    if (auto done = measure_stats(tally, folder, out); !done) return done.error();
    measure_records(tally, folder, options.records, out);
    out["load_after"] = load_average();
    return out;
}

int usage() {
    std::fputs("usage: library_bench <backup folder> [polls] [peer polls] [counts] [records]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 6) return usage();
    Options options;
    options.folder = argv[1];
    int* numbers[] = {&options.polls, &options.peer_polls, &options.counts, &options.records};
    for (int i = 2; i < argc; ++i) {
        *numbers[i - 2] = std::atoi(argv[i]);
        if (*numbers[i - 2] < 1) return usage();
    }
    // The service's log lines would mix with the figures on standard output.
    logging::Outputs outputs;
    outputs.standard_output = false;
    if (auto installed = logging::install(outputs); !installed) {
        std::fprintf(stderr, "%s\n", installed.error().message.c_str());
        return 1;
    }
    const auto figures = measure(options);
    if (!figures) {
        std::fprintf(stderr, "library_bench: %s\n", figures.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", figures->dump(2).c_str());
    return 0;
}

// The cost of opening a catalogue connection per operation (as every upload
// does) in WAL mode: with no other connection open, each close checkpoints
// and removes the WAL; with one idle connection held open, it does not.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/sqlite.h"

namespace {

using namespace vantrel;

std::filesystem::path bench_folder() {
    const char* dir = std::getenv("VANTREL_BENCH_DIR");
    std::filesystem::path folder = std::filesystem::path(dir ? dir : "/tmp") / "catalogue-bench";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// One staging upsert and its delete, each on a connection of its own.
void one_operation_per_connection(benchmark::State& state) {
    const auto folder = bench_folder();
    const auto path = catalogue::catalogue_path(folder);
    if (!catalogue::init_database(path)) state.SkipWithError("init_database failed");
    std::optional<catalogue::Connection> idle;
    if (state.range(0) == 1) {
        auto opened = catalogue::open_conn(path);
        if (!opened) state.SkipWithError("open_conn failed");
        idle.emplace(std::move(opened).value());
    }
    std::int64_t n = 0;
    for (auto _ : state) {
        auto connection = catalogue::open_conn(path);
        if (!connection) state.SkipWithError("open_conn failed");
        auto statement = connection->prepare(
            "INSERT INTO staging (id, origin_type, image_name) VALUES (?1, '1', 'img_a.jpg') "
            "ON CONFLICT(id) DO UPDATE SET image_name = 'img_a.jpg'");
        (void)statement->bind_text(1, "id-" + std::to_string(n++));
        (void)statement->run();
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove_all(folder);
}
BENCHMARK(one_operation_per_connection)->Arg(0)->Arg(1)->ArgName("idle_connection_held")->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

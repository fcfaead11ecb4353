// The upload route behind the real HTTP server on 127.0.0.1 (a free port),
// over a given backup folder, for the upload benchmarks. Prints "port N",
// serves until SIGTERM/SIGINT, then prints how many syncs the uploads made
// and how long the data syncs took. With --sync-delay-ms N every sync of the
// upload pipeline takes N ms more, like a disk whose cache flush is slow.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <filesystem>

#include "service/folder_preparation.h"
#include "http_api/router.h"
#include "http_api/server.h"
#include "upload/upload_handler.h"

// The file-system seam lives in the store module, or in the upload module
// of an earlier tree that the slow-disk run builds the same source against.
namespace vantrel::store {}
namespace vantrel::upload {}
namespace file_seam {
using namespace vantrel::store;
using namespace vantrel::upload;
}  // namespace file_seam

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

// Counts the sync calls and times the data syncs (the last one before each reply).
class TimedOps : public file_seam::FileOps {
public:
    Status sync_data(int fd) const override {
        return timed_data_sync([&] { return file_seam::FileOps::sync_data(fd); });
    }
    // The part's sync where its note is kept on the file.
    Status sync_whole(int fd) const override {
        return timed_data_sync([&] { return file_seam::FileOps::sync_whole(fd); });
    }
    template <class Sync>
    Status timed_data_sync(const Sync& sync) const {
        slow_down();
        const auto start = Clock::now();
        auto result = sync();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ++data_syncs;
        last_data_sync_us = static_cast<long>(seconds * 1e6);
        long max = max_data_sync_us.load();
        while (last_data_sync_us > max && !max_data_sync_us.compare_exchange_weak(max, last_data_sync_us)) {
        }
        return result;
    }
    Status sync_file(const std::filesystem::path& path) const override {
        slow_down();
        ++file_syncs;
        return file_seam::FileOps::sync_file(path);
    }
    Status sync_directory(const std::filesystem::path& path) const override {
        slow_down();
        ++directory_syncs;
        return file_seam::FileOps::sync_directory(path);
    }

    void slow_down() const {
        if (sync_delay.count() > 0) std::this_thread::sleep_for(sync_delay);
    }

    std::chrono::milliseconds sync_delay{0};
    mutable std::atomic<long> data_syncs{0}, file_syncs{0}, directory_syncs{0};
    mutable std::atomic<long> last_data_sync_us{0}, max_data_sync_us{0};
};

// Commits that finish together share a queue where the code has one; the
// same source builds against an earlier revision without it, for the
// side-by-side runs.
template <class Context>
void give_commit_queue(Context& context) {
    if constexpr (requires { context.commits; }) {
        context.commits = std::make_shared<typename decltype(context.commits)::element_type>();
    }
}

// The HTTP side's handles: part of the upload context where the code has one.
template <class Context>
http_api::AppState app_state_of(const Context& context, const std::filesystem::path& folder) {
    if constexpr (requires { context.app; }) {
        return context.app;
    } else {
        return http_api::AppState::make(folder);
    }
}

TimedOps& timed_ops() {
    static TimedOps ops;
    return ops;
}



}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[2]) == "--sync-delay-ms") {
        timed_ops().sync_delay = std::chrono::milliseconds(std::atol(argv[3]));
    } else if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER [--sync-delay-ms N]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    if (!service::prepare_folder(folder)) return 1;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

    auto uploads = upload::UploadContext::make(folder);
    give_commit_queue(uploads);
    const auto state = app_state_of(uploads, folder);
    auto timed_upload = [uploads](const http_api::BodyRequest& request) {
        return upload::begin_upload(uploads, request, timed_ops());
    };
    auto started = http_api::Server::start(http_api::build_router(state, timed_upload), "127.0.0.1", 0);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().message.c_str());
        return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>((*started)->port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    started->reset();
    const auto& ops = timed_ops();
    std::printf("data_syncs %ld\nfile_syncs %ld\ndirectory_syncs %ld\nlast_data_sync_us %ld\nmax_data_sync_us %ld\n",
                ops.data_syncs.load(), ops.file_syncs.load(), ops.directory_syncs.load(),
                ops.last_data_sync_us.load(), ops.max_data_sync_us.load());
    return 0;
}

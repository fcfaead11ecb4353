// Serves the HTTP API on 127.0.0.1:<port> over <folder> until SIGINT or
// SIGTERM, for the benchmarks. Usage: serve_folder <folder> <port>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_api/server.h"
#include "upload/upload_handler.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <folder> <port>\n", argv[0]);
        return 2;
    }
    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const auto uploads = vantrel::upload::UploadContext::make(argv[1]);
    const auto port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
    auto server = vantrel::http_api::Server::start(
        vantrel::http_api::build_router(uploads.app, vantrel::upload::upload_route(uploads)), "127.0.0.1", port);
    if (!server) {
        std::fprintf(stderr, "cannot serve: %s\n", server.error().message.c_str());
        return 1;
    }
    std::printf("serving %s on 127.0.0.1:%u\n", argv[1], static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}

// A server on 127.0.0.1 (any free port) over a fresh backup folder, and a
// fake upload consumer that records what the server hands it.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "catalogue/database.h"
#include "http_api/server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace vantrel::http_api::test {

inline constexpr std::string_view vary_value = "origin, access-control-request-method, access-control-request-headers";

// What the fake upload consumer saw. One upload at a time per test.
struct UploadRecord {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    int begun = 0;
    std::string content_type;
    std::string data;
    int pieces = 0;
    bool ended = false;
    std::optional<std::string> end_error;
    bool finished = false;
    // When set, the factory answers at once with this reply.
    std::optional<FixedReply> immediate;
    // When set, on_data throws this text (a consumer with a fault).
    std::optional<std::string> throw_on_data;

    static UploadRecord& get() {
        static UploadRecord record;
        return record;
    }
    void reset() {
        std::lock_guard lock(mutex);
        begun = 0;
        content_type.clear();
        data.clear();
        pieces = 0;
        ended = false;
        end_error.reset();
        finished = false;
        immediate.reset();
        throw_on_data.reset();
    }
    // Waits (up to 20 s) until finish() has run.
    bool wait_finished() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return finished; });
    }
};

class FakeConsumer final : public BodyConsumer {
public:
    void on_data(std::string_view piece) override {
        auto& record = UploadRecord::get();
        std::lock_guard lock(record.mutex);
        if (record.throw_on_data) throw std::runtime_error(*record.throw_on_data);
        record.data.append(piece);
        ++record.pieces;
    }
    void on_end(std::optional<std::string> error) override {
        auto& record = UploadRecord::get();
        std::lock_guard lock(record.mutex);
        record.ended = true;
        record.end_error = std::move(error);
    }
    FixedReply finish() override {
        auto& record = UploadRecord::get();
        std::string body;
        {
            std::lock_guard lock(record.mutex);
            record.finished = true;
            body = std::to_string(record.data.size()) + (record.end_error ? " broken" : " complete");
        }
        record.changed.notify_all();
        return FixedReply::text(201, body);
    }
};

inline std::variant<std::unique_ptr<BodyConsumer>, FixedReply> fake_upload(const BodyRequest& request) {
    auto& record = UploadRecord::get();
    std::lock_guard lock(record.mutex);
    ++record.begun;
    record.content_type = std::string(request.content_type);
    if (record.immediate) return *record.immediate;
    return std::make_unique<FakeConsumer>();
}

// A served backup folder; the upload route uses the fake consumer.
class ServedFolder {
public:
    explicit ServedFolder(ServerOptions options = quick_options(), std::uint64_t body_limit = default_body_limit)
        : state_(AppState::make(dir_.path())) {
        UploadRecord::get().reset();
        auto router = build_router(state_, &fake_upload);
        router.set_body_limit(body_limit);
        auto started = Server::start(std::move(router), "127.0.0.1", 0, options);
        if (!started) {
            ADD_FAILURE() << started.error().message;
            return;
        }
        server_ = std::move(*started);
    }

    static ServerOptions quick_options() {
        ServerOptions options;
        options.threads = 2;
        return options;
    }

    std::uint16_t port() const { return server_ ? server_->port() : 0; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    AppState& state() { return state_; }

    std::optional<testing::HttpResponse> get(std::string_view target, std::string_view method = "GET") const {
        return testing::http_request(port(), method, target);
    }

private:
    testing::TempDir dir_;
    AppState state_;
    std::unique_ptr<Server> server_;
};

// Creates the catalogue of `folder` with its tables.
inline catalogue::Connection make_catalogue(const std::filesystem::path& folder) {
    const auto path = folder / "uploads.db";
    auto initialised = catalogue::init_database(path);
    EXPECT_TRUE(initialised.ok()) << initialised.error().message;
    auto connection = catalogue::open_conn(path);
    EXPECT_TRUE(connection.ok());
    return std::move(*connection);
}

}  // namespace vantrel::http_api::test

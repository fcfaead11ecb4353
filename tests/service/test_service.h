// A service on 127.0.0.1 for the service's tests: a fixed LAN answer, no
// address watch or firewall, and a fake keep-awake lock that counts what is
// held. Uploads go over a real loopback socket.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/service_state.h"
#include "support/http_client.h"
#include "support/multipart_builder.h"
#include "support/quiet_environment.h"

namespace vantrel::service::test {

// What the fake keep-awake service was asked and holds; its calls come from
// the keeper's thread.
struct FakeKeepAwake {
    std::atomic<int> alive = 0;     // locks held now
    std::atomic<int> requests = 0;  // locks asked for
    std::atomic<bool> refuse = false;
    std::mutex mutex;  // guards last_request
    std::optional<platform::KeepAwakeRequest> last_request;

    class Lock final : public platform::KeepAwakeHandle {
    public:
        explicit Lock(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
        ~Lock() override { --alive_; }

    private:
        std::atomic<int>& alive_;
    };

    platform::KeepAwakeProvider provider() {
        return [this](const platform::KeepAwakeRequest& request)
                   -> Result<std::unique_ptr<platform::KeepAwakeHandle>> {
            ++requests;
            {
                std::lock_guard lock(mutex);
                last_request = request;
            }
            if (refuse) return Error{"no logind here"};
            return std::unique_ptr<platform::KeepAwakeHandle>(std::make_unique<Lock>(alive));
        };
    }
};

inline ServiceEnvironment test_environment(FakeKeepAwake& keep_awake, std::uint16_t port = 0) {
    ServiceEnvironment environment = ServiceEnvironment::system();
    environment.find_lan_ip = [] { return std::optional<std::string>("10.0.0.5"); };
    environment.list_lan_addresses = [] {
        return std::vector<LanCandidate>{{"10.0.0.5", "eth0", platform::InterfaceKind::ethernet}};
    };
    environment.watch_addresses = nullptr;
    environment.firewall = {};
    environment.keep_awake = keep_awake.provider();
    environment.listen_address = "127.0.0.1";
    environment.listen_port = port;
    environment.sessions_file = testing::throwaway_sessions_file();
    return environment;
}

// One part of an item: the preview ("2") or the full image ("1") of a photo.
inline testing::ItemPart photo_part(std::string id, std::string type, std::string content) {
    testing::ItemPart part;
    part.id = std::move(id);
    part.type = std::move(type);
    part.filename = part.id + ".JPG";
    part.content = std::move(content);
    return part;
}

// The reply's body to one upload of `part` on a fresh connection; "" when
// no reply came.
inline std::string upload(std::uint16_t port, const testing::ItemPart& part) {
    const auto body = testing::item_part_body(part);
    const auto reply = testing::http_request(port, "POST", "/upload", "content-type: " + body.content_type() + "\r\n",
                                             std::string_view(body.body()));
    return reply ? reply->body : std::string();
}

// The reply that acknowledges a part.
inline std::string acknowledged(const std::string& filename) {
    return R"({"code":1,"filename":")" + filename + R"(","message":"File uploaded successfully"})";
}

// A photo item, preview then full image, each acknowledged.
inline void upload_photo(std::uint16_t port, const std::string& id) {
    ASSERT_EQ(upload(port, photo_part(id, "2", id + " preview")), acknowledged(id + ".JPG"));
    ASSERT_EQ(upload(port, photo_part(id, "1", id + " full image")), acknowledged(id + ".JPG"));
}

// An upload whose head and first half of the body are sent, the rest held
// back until send_rest(): a transfer in flight.
class HalfSentUpload {
public:
    HalfSentUpload(std::uint16_t port, const testing::ItemPart& part) : client_(port) {
        const auto body = testing::item_part_body(part);
        bytes_ = body.body();
        const std::string head = "POST /upload HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: " + body.content_type() +
                                 "\r\ncontent-length: " + std::to_string(bytes_.size()) + "\r\n\r\n";
        sent_ = client_.send(head + bytes_.substr(0, bytes_.size() / 2));
    }
    bool sent() const { return sent_; }
    // The rest of the body, then the reply's body ("" when none came).
    std::string send_rest() {
        if (!client_.send(bytes_.substr(bytes_.size() / 2))) return {};
        const auto reply = client_.read_response();
        return reply ? reply->body : std::string();
    }
    testing::HttpClient& client() { return client_; }

private:
    testing::HttpClient client_;
    std::string bytes_;
    bool sent_ = false;
};

}  // namespace vantrel::service::test

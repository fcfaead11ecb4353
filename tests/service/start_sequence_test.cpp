// A stop of the running service over real sockets: what it lets go of, what
// it keeps, and a start again in the same process.
#include "service/start_sequence.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "catalogue/layout.h"
#include "http_api/server.h"
#include "platform/folder_lock.h"
#include "service/commands.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/upload_driver.h"
#include "test_service.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;
using test::FakeKeepAwake;
using testing::eventually;
using testing::LogCapture;
using testing::TempDir;

// A port no one listens on now, for a service that must find it again.
std::uint16_t free_port() {
    auto bound = http_api::bind_socket("127.0.0.1", 0);
    EXPECT_TRUE(bound.ok());
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(bound->fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// Another service could listen on the port: it binds as the service binds.
bool port_is_free(std::uint16_t port) {
    auto bound = http_api::bind_socket("127.0.0.1", port);
    return bound.ok() && ::listen(bound->fd.get(), 1) == 0;
}

// Another process could take the folder: a second holder's flock and record.
bool folder_lock_is_free(const fs::path& folder) {
    auto other = platform::this_process_record("another-service");
    if (!other) return false;
    return platform::FolderLock::take(folder, *other).ok();
}

bool committed(const fs::path& folder, const std::string& id) {
    return !testing::catalogue_row(folder, "files", id).empty();
}

std::string status_of(const ServiceState& state) { return to_json(current_status(state)).dump(); }

TEST(StopService, LetsGoOfThePortAndTheFolderAndAStartServesAgain) {
    TempDir first;
    TempDir second;
    FakeKeepAwake keep_awake;
    const std::uint16_t port = free_port();
    ServiceState state(test::test_environment(keep_awake, port));
    ASSERT_TRUE(set_folder(state, first.path().string()).ok());
    ASSERT_TRUE(start_service(state).ok());
    test::upload_photo(port, "a");
    ASSERT_FALSE(port_is_free(port));
    ASSERT_FALSE(folder_lock_is_free(first.path()));

    LogCapture log;
    const StatusInfo stopped = stop_service(state);
    EXPECT_EQ(to_json(stopped).dump(), R"({"folder":")" + first.path().string() + R"(","running":false,"lan_ip":null,"condition":{"state":"stopped","reason":null,"detail":null}})")
        << "the folder stays chosen";
    EXPECT_TRUE(log.has("INFO", "vantrel_lib", "收到停止备份服务请求"));
    EXPECT_TRUE(log.has("INFO", "vantrel_lib", "备份服务已停止"));
    EXPECT_TRUE(port_is_free(port));
    EXPECT_TRUE(folder_lock_is_free(first.path()));
    EXPECT_TRUE(committed(first.path(), "a"));
    EXPECT_EQ(state.committer(), nullptr);
    EXPECT_EQ(state.housekeeping().tasks(), 0u) << "the chores still run";
    EXPECT_FALSE(testing::http_request(port, "GET", "/ping").has_value()) << "something still answers";

    // A stop of a stopped service only reports.
    EXPECT_EQ(to_json(stop_service(state)).dump(), to_json(stopped).dump());
    EXPECT_TRUE(log.has("INFO", "vantrel_lib", "备份服务未在运行，返回当前状态"));

    // Started again on the same folder, then on another, in the same process.
    auto again = start_service(state);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_TRUE(again->running);
    EXPECT_EQ(again->lan_ip, "10.0.0.5");
    test::upload_photo(port, "b");
    EXPECT_TRUE(committed(first.path(), "b"));
    EXPECT_EQ(state.housekeeping().tasks(), 6u) << "each start adds its chores once";
    stop_service(state);

    ASSERT_TRUE(set_folder(state, second.path().string()).ok());
    ASSERT_TRUE(start_service(state).ok());
    test::upload_photo(port, "c");
    EXPECT_TRUE(committed(second.path(), "c"));
    EXPECT_FALSE(committed(first.path(), "c"));
    EXPECT_TRUE(folder_lock_is_free(first.path()));
    EXPECT_FALSE(folder_lock_is_free(second.path()));
    stop_service(state);
    EXPECT_TRUE(folder_lock_is_free(second.path()));
    EXPECT_EQ(status_of(state), R"({"folder":")" + second.path().string() + R"(","running":false,"lan_ip":null,"condition":{"state":"stopped","reason":null,"detail":null}})");
}

// An upload cut by the stop is not acknowledged; what was acknowledged
// before stays, a waiting part among it, and completes its item later.
TEST(StopService, AnUploadInFlightIsCutAndNothingAcknowledgedIsLost) {
    TempDir dir;
    FakeKeepAwake keep_awake;
    ServiceState state(test::test_environment(keep_awake));
    ASSERT_TRUE(set_folder(state, dir.path().string()).ok());
    ASSERT_TRUE(start_service(state).ok());
    const std::uint16_t port = *state.bound_port();
    test::upload_photo(port, "done");
    ASSERT_EQ(test::upload(port, test::photo_part("w", "2", "w preview")), test::acknowledged("w.JPG"));

    test::HalfSentUpload full(port, test::photo_part("w", "1", std::string(200'000, 'w')));
    ASSERT_TRUE(full.sent());
    ASSERT_TRUE(eventually([&] { return state.transfers()->list().size() == 1; }));
    stop_service(state);

    // The rest of the body finds no one: no acknowledgement, at most an error.
    const std::string reply = full.send_rest();
    EXPECT_EQ(reply.find(R"("code":1,)"), std::string::npos) << reply;
    EXPECT_TRUE(state.transfers()->list().empty());
    EXPECT_TRUE(testing::temp_files_in(dir.path()).empty()) << "the cut upload's file is left";
    EXPECT_TRUE(committed(dir.path(), "done"));
    EXPECT_FALSE(committed(dir.path(), "w"));
    EXPECT_FALSE(testing::catalogue_row(dir.path(), "staging", "w").empty()) << "the waiting part's row is gone";

    // The phone sends the cut part again to the service started again.
    ASSERT_TRUE(start_service(state).ok());
    EXPECT_EQ(test::upload(*state.bound_port(), test::photo_part("w", "1", "w full image")),
              test::acknowledged("w.JPG"));
    EXPECT_TRUE(committed(dir.path(), "w"));
    EXPECT_EQ(testing::read_file(dir.path() / "compressed" / "2023-11" / "w.JPG"), "w preview");
}

}  // namespace
}  // namespace vantrel::service

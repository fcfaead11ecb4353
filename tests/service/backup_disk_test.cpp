#include "service/backup_disk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "catalogue/layout.h"
#include "service/commands.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/multipart_builder.h"
#include "support/temp_dir.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

ServiceEnvironment quiet_environment(MountRule mount_rule = {}) {
    ServiceEnvironment environment = ServiceEnvironment::system();
    environment.find_lan_ip = [] { return std::optional<std::string>("10.0.0.5"); };
    environment.keep_awake = [](const platform::KeepAwakeRequest&)
        -> Result<std::unique_ptr<platform::KeepAwakeHandle>> { return Error{"not here"}; };
    environment.listen_address = "127.0.0.1";
    environment.listen_port = 0;
    environment.mount_rule = std::move(mount_rule);
    return environment;
}

std::string storage_of(ServiceState& state) {
    auto answered = dispatch_command(state, "get_disk_space", nlohmann::json::object());
    return answered ? answered->at("storage").get<std::string>() : "error: " + answered.error().message;
}

// One picture part, answered by the running service.
std::optional<testing::HttpResponse> upload_one(ServiceState& state, const std::string& id) {
    testing::ItemPart part;
    part.id = id;
    part.filename = id + ".JPG";
    const auto body = testing::item_part_body(part);
    return testing::http_request(*state.bound_port(), "POST", "/upload",
                                 "content-type: " + body.content_type() + "\r\n", body.body());
}

TEST(BackupDisk, AStartOnAMountPointWithoutItsDiskIsRefusedAndWritesNothing) {
    TempDir dir;
    const fs::path mount_point = dir / "usb";
    fs::create_directories(mount_point);
    ServiceState state(quiet_environment([&](const fs::path&) -> Result<std::optional<fs::path>> {
        return std::optional<fs::path>(mount_point);
    }));
    ASSERT_TRUE(set_folder(state, mount_point.string()).ok());
    LogCapture log;
    auto started = start_service(state);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "备份磁盘未挂载：" + mount_point.string() +
                                           " 是磁盘的挂载点，但现在没有挂载磁盘。请接好磁盘并挂载后再试");
    EXPECT_TRUE(log.has("ERROR", "vantrel_lib", "启动失败：" + started.error().message));
    EXPECT_TRUE(fs::is_empty(mount_point)) << "nothing written onto the disk underneath";
    EXPECT_FALSE(get_status(state).running);
}

// The served folder replaced at its path by another directory, as when its
// disk is unmounted under it, then put back.
TEST(BackupDisk, UploadsAreRefusedWhileTheDiskIsGoneAndResumeWhenTheSameOneIsBack) {
    TempDir dir;
    const fs::path folder = dir / "backup";
    fs::create_directories(folder);
    ServiceState state(quiet_environment());
    ASSERT_TRUE(set_folder(state, folder.string()).ok());
    ASSERT_TRUE(start_service(state).ok());
    ASSERT_TRUE(state.listener_outcome()->get().ok());
    EXPECT_EQ(storage_of(state), "writable");

    LogCapture log;
    fs::rename(folder, dir / "away");
    fs::create_directories(folder);  // the disk underneath
    state.housekeeping().run_all_now();
    EXPECT_TRUE(log.has("ERROR", "vantrel_lib", "备份磁盘已断开，暂停接收上传，等待同一磁盘重新接入"))
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(storage_of(state), "disconnected");

    const auto refused = upload_one(state, "while-away");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 500u);
    EXPECT_TRUE(fs::is_empty(folder)) << "nothing written onto the disk underneath";
    auto listing = testing::http_request(*state.bound_port(), "GET", "/data");
    ASSERT_TRUE(listing.has_value());
    EXPECT_NE(listing->body.find("\"code\":1007"), std::string::npos) << listing->body;
    EXPECT_FALSE(fs::exists(folder / "uploads.db")) << "no catalogue created underneath";

    fs::remove(folder);
    fs::rename(dir / "away", folder);
    state.housekeeping().run_all_now();
    EXPECT_TRUE(log.has("INFO", "vantrel_lib", "备份磁盘已重新连接，继续备份"));
    EXPECT_EQ(storage_of(state), "writable");
    const auto accepted = upload_one(state, "after-return");
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->status, 200u);
    EXPECT_NE(accepted->body.find("\"code\":1"), std::string::npos) << accepted->body;

    // A loss that only an upload saw, over before the watch looks, is still told.
    fs::rename(folder, dir / "away");
    const auto refused_briefly = upload_one(state, "brief");
    ASSERT_TRUE(refused_briefly.has_value());
    EXPECT_EQ(refused_briefly->status, 500u);
    fs::rename(dir / "away", folder);
    state.housekeeping().run_all_now();
    EXPECT_EQ(log.count_containing("备份磁盘已断开，暂停接收上传"), 2u);
    EXPECT_EQ(log.count_containing("备份磁盘已重新连接，继续备份"), 2u);
}

TEST(Housekeeping, RunsEachTaskAgainAtItsIntervalUntilStopped) {
    Housekeeping chores;
    std::atomic<int> often = 0;
    std::atomic<int> rarely = 0;
    chores.add("often", std::chrono::milliseconds(10), [&] { ++often; });
    chores.add("rarely", std::chrono::hours(1), [&] { ++rarely; });
    EXPECT_TRUE(testing::eventually([&] { return often.load() >= 3; }));
    EXPECT_EQ(rarely.load(), 0) << "not before its first interval";
    chores.run_all_now();
    EXPECT_EQ(rarely.load(), 1);
    chores.stop();
    const int after_stop = often.load();
    chores.add("later", std::chrono::milliseconds(1), [&] { ++often; });
    chores.run_all_now();
    EXPECT_EQ(often.load(), after_stop + 1) << "only the call made here; no thread runs any more";
}

}  // namespace
}  // namespace vantrel::service

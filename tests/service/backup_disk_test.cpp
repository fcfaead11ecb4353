/*
 * Runs the real service on a loopback port and swaps the backup folder under it, to check that
 * nothing is written to a wrong disk. The tests change the directory or its id file, then call the
 * housekeeping by hand so that the watch notices at once. The effect is read in three places: the
 * storage state from a command, the answers to HTTP requests, and the log. The normal path goes
 * from writable to disconnected or foreign and back when the same disk returns; accepting a
 * foreign disk is the other way out. A last test covers the housekeeping timer itself.
 */
#include "service/backup_disk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>

#include "catalogue/layout.h"
#include "service/commands.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/multipart_builder.h"
#include "support/quiet_environment.h"
#include "support/temp_dir.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

ServiceEnvironment quiet_environment(MountRule mount_rule = {}) {
    ServiceEnvironment environment = ServiceEnvironment::system();
    environment.find_lan_ip = [] { return std::optional<std::string>("10.0.0.5"); };
    // Staying awake fails in these tests, and the starts below still have to succeed, so a missing
    // inhibitor must not stop the service.
    environment.keep_awake = [](const platform::KeepAwakeRequest&)
        -> Result<std::unique_ptr<platform::KeepAwakeHandle>> { return Error{"not here"}; };
    environment.listen_address = "127.0.0.1";
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // real number is read from bound_port.
    environment.listen_port = 0;
    environment.sessions_file = testing::throwaway_sessions_file();
    environment.mount_rule = std::move(mount_rule);
    return environment;
}

std::string storage_of(ServiceState& state) {
    auto answered = dispatch_command(state, "get_disk_space", nlohmann::json::object());
    // A failed command is returned as text too, so a comparison with a state name fails and prints
    // the reason.
    return answered ? answered->at("storage").get<std::string>() : "error: " + answered.error().message;
}

// One picture part, answered by the running service.
std::optional<testing::HttpResponse> upload_one(ServiceState& state, const std::string& id) {
    testing::ItemPart part;
    part.id = id;
    part.filename = id + ".JPG";
    const auto body = testing::item_part_body(part);
    // The port is read without a check, so the service must have been started and its listener
    // bound before this is called.
    return testing::http_request(*state.bound_port(), "POST", "/upload",
                                 "content-type: " + body.content_type() + "\r\n", body.body());
}

TEST(BackupDisk, AStartOnAMountPointWithoutItsDiskIsRefusedAndWritesNothing) {
    TempDir dir;
    const fs::path mount_point = dir / "usb";
    fs::create_directories(mount_point);
    // The rule gives the same answer for every folder, so the start sees an empty mount point even
    // though the directory exists and could be written to.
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
    // The directory was created empty, so a catalogue, an id file or any other trace of the
    // attempted start would show up here.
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
    // The start returns before the listener has reported, so this waits for its outcome; the
    // requests below need the bound port.
    ASSERT_TRUE(state.listener_outcome()->get().ok());
    EXPECT_EQ(storage_of(state), "writable");

    LogCapture log;
    // A rename keeps the directory's inode, so the folder remains recognisable when it is moved
    // back. The new directory made at the same path has another one.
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
    // The listing reports the lost disk by a code inside its body, whereas the upload above
    // reports it by the HTTP status.
    EXPECT_NE(listing->body.find("\"code\":1007"), std::string::npos) << listing->body;
    EXPECT_FALSE(fs::exists(folder / "uploads.db")) << "no catalogue created underneath";

    // Removing a directory this way works only when it is empty, so it also confirms that nothing
    // was left in it.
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
    // No housekeeping runs between the rename and this request, so the upload has to discover the
    // loss by itself.
    const auto refused_briefly = upload_one(state, "brief");
    ASSERT_TRUE(refused_briefly.has_value());
    EXPECT_EQ(refused_briefly->status, 500u);
    fs::rename(dir / "away", folder);
    state.housekeeping().run_all_now();
    // One loss came from the first part of the test and one from the brief absence, so each
    // message must have appeared exactly twice.
    EXPECT_EQ(log.count_containing("备份磁盘已断开，暂停接收上传"), 2u);
    EXPECT_EQ(log.count_containing("备份磁盘已重新连接，继续备份"), 2u);
}

// Every file below `folder`, with its size: what a refused upload must not change.
std::map<std::string, std::uintmax_t> files_below(const fs::path& folder) {
    std::map<std::string, std::uintmax_t> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Keys are paths relative to the folder, and directories are left out, so two results are
        // equal when the same files have the same sizes.
        if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).string()] = entry.file_size();
    }
    return files;
}

// Another disk at the served folder's place, with the same file system id and
// inode (as FUSE disks report them): only the id file at the folder's root
// tells it apart. It is never taken for the backup disk coming back; the
// person may accept it, and only then does it get an id and the uploads.
TEST(BackupDisk, AnotherDiskInThePlaceIsRefusedUntilTheRightOneIsBackOrItIsAccepted) {
    TempDir dir;
    const fs::path folder = dir / "backup";
    const fs::path id_file = folder / ".vantrel-id";
    const std::string backup_id = "00112233445566778899aabbccddeeff\n";
    const std::string other_id = "ffeeddccbbaa99887766554433221100\n";
    // The id is in place before the start, so the service has to adopt it instead of creating one.
    testing::write_file(id_file, backup_id);
    ServiceState state(quiet_environment());
    ASSERT_TRUE(set_folder(state, folder.string()).ok());
    ASSERT_TRUE(start_service(state).ok());
    ASSERT_TRUE(state.listener_outcome()->get().ok());
    EXPECT_EQ(testing::read_file(id_file), backup_id) << "a start keeps the disk's id";
    // The storage is writable at this point, and the command must fail in that state; the same
    // command succeeds later, once the disk is foreign.
    auto refused_accept = dispatch_command(state, "accept_backup_disk", nlohmann::json::object());
    EXPECT_FALSE(refused_accept.ok()) << "the backup disk itself is never given a new id";

    LogCapture log;
    // Rewriting the file leaves the folder's inode as it was, so the id is the one thing the watch
    // can notice.
    testing::write_file(id_file, other_id);  // a disk holding another backup
    state.housekeeping().run_all_now();
    EXPECT_EQ(log.count_containing("[ERROR][vantrel_lib] 这不是原来的备份磁盘："), 1u)
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(storage_of(state), "foreign");
    // The snapshot is taken after the id was changed, so it already includes the foreign id file.
    const auto before = files_below(folder);
    const auto refused = upload_one(state, "onto-another-disk");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 500u);
    auto listing = testing::http_request(*state.bound_port(), "GET", "/data");
    ASSERT_TRUE(listing.has_value());
    EXPECT_NE(listing->body.find("\"code\":1007"), std::string::npos) << listing->body;
    fs::remove(id_file);  // an empty disk
    state.housekeeping().run_all_now();
    EXPECT_EQ(storage_of(state), "foreign");
    EXPECT_EQ(upload_one(state, "onto-an-empty-disk")->status, 500u);
    // The id file removed for the empty disk is put back first. Without it the comparison would
    // differ by that file, although no upload had written anything.
    testing::write_file(id_file, other_id);
    EXPECT_EQ(files_below(folder), before) << "nothing written onto the other disk";

    testing::write_file(id_file, backup_id);  // the backup disk back
    state.housekeeping().run_all_now();
    EXPECT_TRUE(log.has("INFO", "vantrel_lib", "备份磁盘已重新连接，继续备份"));
    EXPECT_EQ(storage_of(state), "writable");
    EXPECT_EQ(upload_one(state, "after-return")->status, 200u);

    testing::write_file(id_file, other_id);  // the backup moved to this disk
    // The watch has to see the foreign id before the disk can be accepted, so it runs ahead of the
    // command.
    state.housekeeping().run_all_now();
    auto accepted = dispatch_command(state, "accept_backup_disk", nlohmann::json::object());
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    const std::string new_id = testing::read_file(id_file);
    // An id file is 32 characters and a newline, 33 bytes in all. The two checks that follow show
    // that the id is new, neither kept from this disk nor copied from the old one.
    EXPECT_EQ(new_id.size(), 33u);
    EXPECT_NE(new_id, other_id);
    EXPECT_NE(new_id, backup_id);
    EXPECT_EQ(storage_of(state), "writable");
    EXPECT_EQ(upload_one(state, "on-the-new-disk")->status, 200u);
    state.housekeeping().run_all_now();
    // The single message dates from the return of the right disk earlier in this test. The
    // housekeeping run just before gives the watch a chance to log a second one.
    EXPECT_EQ(log.count_containing("备份磁盘已重新连接，继续备份"), 1u) << "an accepted disk is not the old one back";
}

TEST(Housekeeping, RunsEachTaskAgainAtItsIntervalUntilStopped) {
    Housekeeping chores;
    // The tasks run on another thread while the test reads the counters, so these are atomic.
    std::atomic<int> often = 0;
    std::atomic<int> rarely = 0;
    chores.add("often", std::chrono::milliseconds(10), [&] { ++often; });
    chores.add("rarely", std::chrono::hours(1), [&] { ++rarely; });
    EXPECT_TRUE(testing::eventually([&] { return often.load() >= 3; }));
    EXPECT_EQ(rarely.load(), 0) << "not before its first interval";
    chores.run_all_now();
    // The interval is an hour, so this one run can only have come from the call above, which
    // ignores intervals and returns after the tasks are done.
    EXPECT_EQ(rarely.load(), 1);
    // The count below is read after the stop; read earlier, it could still be raised by the
    // thread.
    chores.stop();
    const int after_stop = often.load();
    // This task raises the same counter and is due after 1 ms, so a thread still running would
    // push the count past the single step allowed below.
    chores.add("later", std::chrono::milliseconds(1), [&] { ++often; });
    chores.run_all_now();
    EXPECT_EQ(often.load(), after_stop + 1) << "only the call made here; no thread runs any more";
}

}  // namespace
}  // namespace vantrel::service

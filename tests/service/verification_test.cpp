// The running service reads its stored files back on a thread of its own:
// a start runs a pass, `get_verification` shows it, the damage hook hears of
// the damaged file, and a stop ends the thread.
#include "service/verification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/database.h"
#include "catalogue/file_hashes.h"
#include "catalogue/layout.h"
#include "common/sha256.h"
#include "service/commands.h"
#include "service/damage_keeping.h"
#include "service/notices.h"
#include "support/catalogue_fixture.h"
#include "support/upload_driver.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "test_service.h"

namespace vantrel::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string sha_of(std::string_view bytes) {
    Sha256 sha;
    sha.add(bytes);
    return sha.finish_hex();
}

// An item: a picture "origin/2024-03/<name>" and its preview, with its row,
// and their hashes recorded unless not.
void store_item(const fs::path& folder, const std::string& name, const std::string& content, bool recorded) {
    const std::string preview = "preview of " + content;
    testing::write_file(folder / "origin" / "2024-03" / name, content);
    testing::write_file(folder / "compressed" / "2024-03" / name, preview);
    testing::insert_rows(catalogue::catalogue_path(folder), {{.id = name,
                                                              .origin_type = "1",
                                                              .image_path = name,
                                                              .compressed = name,
                                                              .subdir = "2024-03"}});
    if (!recorded) return;
    auto connection = catalogue::open_conn(catalogue::catalogue_path(folder));
    ASSERT_TRUE(connection.ok());
    for (const auto& [kind, bytes] : {std::pair{"origin", content}, std::pair{"compressed", preview}}) {
        catalogue::FileHash row;
        row.place = catalogue::place_of(kind, "2024-03", name);
        row.sha256 = sha_of(bytes);
        row.size = bytes.size();
        row.item_id = name;
        ASSERT_TRUE(catalogue::record_file_hash(*connection, row).ok());
    }
}

nlohmann::json verification(ServiceState& state) {
    auto answer = dispatch_command(state, "get_verification", nlohmann::json::object());
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? nlohmann::json::parse(answer->dump()) : nlohmann::json();
}

TEST(VerificationTest, AStartRunsAPassAndGetVerificationShowsIt) {
    testing::TempDir dir;
    const fs::path folder = dir / "backup";
    store_item(folder, "whole.jpg", "whole bytes", true);
    store_item(folder, "rotten.jpg", "bytes that rot", true);
    store_item(folder, "old.jpg", "stored before hashes", false);
    testing::write_file(folder / "origin" / "2024-03" / "rotten.jpg", "bytes that roT");

    test::FakeKeepAwake keep_awake;
    auto environment = test::test_environment(keep_awake);
    environment.verify_first_delay = 0ms;
    std::mutex told_mutex;  // guards told: the hook runs on the verifier's thread
    std::vector<catalogue::DamagedFile> told;
    environment.on_damage_found = [&](const fs::path&, const std::vector<catalogue::DamagedFile>& damaged) {
        std::lock_guard lock(told_mutex);
        told = damaged;
    };
    testing::LogCapture log;
    ServiceState state(std::move(environment));
    EXPECT_EQ(verification(state)["state"], "stopped");
    ASSERT_TRUE(set_folder(state, folder.string()).ok());
    ASSERT_TRUE(start_service(state).ok());

    nlohmann::json shown;
    ASSERT_TRUE(testing::eventually([&] {
        shown = verification(state);
        return shown["last"].is_object();
    })) << shown.dump();
    EXPECT_EQ(shown["state"], "idle") << shown.dump();
    EXPECT_EQ(shown["last"]["files_read"], 6) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(shown["last"]["verified"], 3);
    EXPECT_EQ(shown["last"]["baseline"], 2);
    EXPECT_EQ(shown["last"]["baseline_label"], "基线（未曾校验）");
    EXPECT_EQ(shown["last"]["damaged"], 1);
    EXPECT_FALSE(shown["last"]["braked"]);
    ASSERT_EQ(shown["damaged"].size(), 1u);
    EXPECT_EQ(shown["damaged"][0]["place"], "origin/2024-03/rotten.jpg");
    EXPECT_EQ(shown["damaged"][0]["expected"], sha_of("bytes that rot"));
    // The hook hears of it once the service has kept the damage.
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(told_mutex);
        return told.size() == 1u;
    }));
    {
        std::lock_guard lock(told_mutex);
        EXPECT_EQ(told[0].place, "origin/2024-03/rotten.jpg");
    }

    stop_service(state);
    EXPECT_EQ(verification(state)["state"], "stopped");
}

// What a pass found is kept and told: the damaged bytes copied for good,
// the item listed for the window, the person notified; the person's choice
// then takes the item out of the phone's list, its whole preview kept.
TEST(VerificationTest, DamageFoundIsKeptToldAndTheItemTakenOutByChoice) {
    testing::TempDir dir;
    const fs::path folder = dir / "backup";
    store_item(folder, "rotten.jpg", "bytes that rot", true);
    testing::write_file(folder / "origin" / "2024-03" / "rotten.jpg", "bytes that roT");

    test::FakeKeepAwake keep_awake;
    auto environment = test::test_environment(keep_awake);
    environment.verify_first_delay = 0ms;
    std::mutex told_mutex;  // guards the fields below: the sink and the hook run on other threads
    std::vector<Notice> notices;
    bool found = false;
    environment.notices.send = [&](const Notice& notice) {
        std::lock_guard lock(told_mutex);
        notices.push_back(notice);
    };
    environment.on_damage_found = [&](const fs::path&, const std::vector<catalogue::DamagedFile>&) {
        std::lock_guard lock(told_mutex);
        found = true;
    };
    ServiceState state(std::move(environment));
    ASSERT_TRUE(set_folder(state, folder.string()).ok());
    ASSERT_TRUE(start_service(state).ok());
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(told_mutex);
        return found;
    }));

    EXPECT_EQ(testing::read_file(folder / ".damaged" / "origin" / "2024-03" / "rotten.jpg"), "bytes that roT");
    {
        std::lock_guard lock(told_mutex);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].kind, NoticeKind::files_damaged);
        EXPECT_EQ(notices[0].body, "此项已损坏：请用手机重新备份：rotten.jpg。损坏的字节已另存，此项仍可下载");
    }
    const auto items = [&] {
        auto answer = dispatch_command(state, "get_damaged_items", nlohmann::json::object());
        EXPECT_TRUE(answer.ok());
        return answer.ok() ? nlohmann::json::parse(answer->dump())["items"] : nlohmann::json();
    };
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0]["id"], "rotten.jpg");
    EXPECT_EQ(items()[0]["names"], nlohmann::json::array({"rotten.jpg"}));
    EXPECT_EQ(items()[0]["state"], "damaged");
    // Found again by the next pass: no second copy, no second notice.
    std::vector<catalogue::DamagedFile> again{{"origin/2024-03/rotten.jpg", "rotten.jpg", sha_of("bytes that rot"),
                                               sha_of("bytes that roT")}};
    keep_found_damage(state, folder, again);
    EXPECT_EQ(testing::files_below(folder / ".damaged").size(), 1u);
    {
        std::lock_guard lock(told_mutex);
        EXPECT_EQ(notices.size(), 1u);
    }
    // Listed and downloadable until the person chooses.
    EXPECT_FALSE(testing::catalogue_row(folder, "files", "rotten.jpg").empty());

    auto resent = dispatch_command(state, "resend_damaged_item", {{"id", "rotten.jpg"}});
    ASSERT_TRUE(resent.ok()) << resent.error().message;
    EXPECT_EQ(items()[0]["state"], "resend");
    EXPECT_TRUE(testing::catalogue_row(folder, "files", "rotten.jpg").empty());
    EXPECT_FALSE(fs::exists(folder / "origin" / "2024-03" / "rotten.jpg"));
    EXPECT_EQ(testing::read_file(folder / ".damaged" / "origin" / "2024-03" / "rotten.jpg"), "bytes that roT");
    EXPECT_EQ(testing::files_below(catalogue::replaced_dir(folder)).size(), 1u) << "the whole preview is kept";
    stop_service(state);
}

}  // namespace
}  // namespace vantrel::service

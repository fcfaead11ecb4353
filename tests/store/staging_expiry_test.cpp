/*
 * Runs one staging sweep in its running mode over a backup folder that holds both expired and
 * fresh leftovers, then checks which of them are gone. A real upload supplies the fresh item,
 * while the others are planted directly on disk and in the catalogue. Ages come from two places:
 * the row's updated_at for an item with a row, and the modification time for folders and temporary
 * files without one.
 */
#include "store/sweep.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/storage.h"
#include "support/catalogue_fixture.h"
#include "support/log_capture.h"
#include "support/multipart_builder.h"
#include "support/temp_dir.h"
#include "support/upload_driver.h"
#include "store/committer.h"

namespace vantrel::store {
namespace {

namespace fs = std::filesystem;

// While the service runs, items that waited more than 30 days go, and so do
// staging folders and upload temporary files untouched for as long; what
// waits less, or is in flight, stays.
TEST(StagingExpiry, GivesUpWhatWaitedMoreThanThirtyDaysWhileRunning) {
    testing::TempDir dir;
    const fs::path folder = dir / "backup";
    ASSERT_TRUE(catalogue::init_storage(folder));
    auto context = upload::UploadContext::make(folder);
    testing::ItemPart part;
    part.id = "recent";
    part.type = "2";  // a preview waits for its picture
    part.content = "small";
    const auto body = testing::item_part_body(part);
    ASSERT_EQ(testing::send_upload(context, body.content_type(), body.body()).status, 200u);
    const fs::path recent = item_staging_dir(folder / "staging", "recent");

    const fs::path old = item_staging_dir(folder / "staging", "old");
    testing::write_file(old / "img_o.jpg", "stale");
    {
        auto connection = catalogue::open_conn(catalogue::catalogue_path(folder));
        ASSERT_TRUE(connection);
        // The folder was written a moment ago, so it is the row's age of 31 days that makes this
        // item expire, one day past the limit.
        ASSERT_TRUE(connection->execute_batch("INSERT INTO staging (id, origin_type, image_name, updated_at) "
                                              "VALUES ('old', '1', 'img_o.jpg', datetime('now', '-31 days'))"));
    }
    constexpr std::int64_t two_months_ago = 1'600'000'000;
    testing::write_file(folder / "staging" / "x41" / "img_a.jpg", "no row names it");
    // The time is set after the file is written, because creating an entry refreshes its folder's
    // modification time. 1600000000 falls in September 2020.
    testing::set_modification_time(folder / "staging" / "x41", two_months_ago);
    testing::write_file(folder / "staging" / "x42" / "img_b.jpg", "renamed in, its row not yet written");
    testing::write_file(folder / ".upload_tmp_1_0", "abandoned");
    testing::set_modification_time(folder / ".upload_tmp_1_0", two_months_ago);
    testing::write_file(folder / ".upload_tmp_2_0", "in flight");

    testing::LogCapture log;
    sweep_staging(folder, SweepMoment::running);

    EXPECT_TRUE(testing::catalogue_row(folder, "staging", "old").empty());
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(folder / "staging" / "x41"));
    EXPECT_FALSE(fs::exists(folder / ".upload_tmp_1_0"));
    EXPECT_FALSE(testing::catalogue_row(folder, "staging", "recent").empty());
    EXPECT_EQ(testing::files_below(recent).size(), 1u);
    EXPECT_TRUE(fs::exists(folder / "staging" / "x42" / "img_b.jpg"));
    EXPECT_TRUE(fs::exists(folder / ".upload_tmp_2_0"));
    // The three are the old item with its row, the folder x41 and .upload_tmp_1_0.
    EXPECT_TRUE(log.has("INFO", "vantrel_lib::server", "已清理等待超过 30 天的暂存: 3 项"))
        << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace vantrel::store

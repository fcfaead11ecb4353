// A damaged file's copy, kept whatever the crash, and the item sent again
// by the person's choice.
#include "store/damaged_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "catalogue/damage_records.h"
#include "catalogue/database.h"
#include "catalogue/file_hashes.h"
#include "catalogue/layout.h"
#include "service/folder_preparation.h"
#include "support/crashing_file_ops.h"
#include "support/multipart_builder.h"
#include "support/temp_dir.h"
#include "support/upload_driver.h"
#include "upload/upload_context.h"

namespace vantrel::store {
namespace {

namespace fs = std::filesystem;
using testing::ItemPart;

// Each test starts from a prepared backup folder that holds one uploaded item, a preview and an
// image, with its catalogue row saved in row_. The tests run the copy, clean-up and resend
// functions on that folder, then compare the files on disk and the catalogue with what was there
// before. The stored places are built from row_, not from the live catalogue, so they still name
// the original files once the item has left the listing.
class DamagedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service::prepare_folder(folder()).ok());
        // An accepted reply alone does not show that the item is committed, so the row is checked
        // after both parts.
        for (const auto& part : photo()) ASSERT_TRUE(upload(part).starts_with(R"({"code":1,)"));
        row_ = testing::catalogue_row(folder(), "files", "photo");
        ASSERT_FALSE(row_.empty());
    }

    fs::path folder() const { return dir_.path() / "backup"; }
    // Relative to the backup folder, the form in which the copy and the damage record take it.
    // at() throws on an empty row, which SetUp rules out.
    std::string image_place() const { return "origin/" + row_.at("subdir") + "/" + row_.at("image_path"); }
    std::string preview_place() const { return "compressed/" + row_.at("subdir") + "/" + row_.at("compressed"); }

    static std::vector<ItemPart> photo() {
        ItemPart preview;
        preview.id = "photo";
        preview.type = "2";
        preview.content = "the preview";
        // Copied from the preview so that both parts share the id and every other field; only type
        // and content differ. The image stays at index 1, where the resend test reads it.
        ItemPart image = preview;
        image.type = "1";
        image.content = std::string(3 << 20, 'i');
        return {preview, image};
    }

    std::string upload(const ItemPart& part) {
        const auto body = testing::item_part_body(part);
        return testing::send_upload(context_, body.content_type(), body.body()).body;
    }

    std::map<std::string, std::string> damaged_area() const {
        return testing::files_below(folder() / std::string(catalogue::damaged_dir_name));
    }

    // The damage as the verifier records it, with the copy kept.
    void record_damaged_image(const std::optional<std::string>& copy) {
        auto connection = catalogue::open_conn(catalogue::catalogue_path(folder()));
        ASSERT_TRUE(connection);
        ASSERT_TRUE(catalogue::record_damage(*connection, {image_place(), "photo", std::string(64, 'a'),
                                                           std::string(64, 'b'), 1700000000, copy, std::nullopt}));
    }

    testing::TempDir dir_;
    // Must stay below dir_: members are initialised in declaration order, and this one reads
    // dir_.path().
    upload::UploadContext context_ = upload::UploadContext::make(dir_.path() / "backup");
    std::map<std::string, std::string> row_;
};

// Whatever the step a crash ends the copy at, the stored file is untouched,
// and once the leftovers are cleared every copy in the area is whole.
TEST_F(DamagedFiles, ACrashAtAnyStepOfTheCopyLeavesTheFileAndOnlyWholeCopies) {
    const std::string image = testing::read_file(folder() / image_place());
    bool crashed = true;
    int steps = 0;
    // Each round crashes one file operation later, until a child gets through the whole copy. If
    // the copy took 6 operations, rounds 1 to 6 would crash and round 7 would end the loop with
    // steps at 7.
    for (int crash_at = 1; crashed; ++crash_at) {
        steps = crash_at;
        // The crash has to end a process of its own, so that the parent can look at what is left
        // on disk. The child leaves through _exit, which skips the parent's inherited destructors
        // and exit handlers.
        const pid_t child = ::fork();
        if (child == 0) {
            const testing::CrashingOps ops(crash_at);
            ::_exit(keep_damaged_copy(ops, folder(), image_place()).ok() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        crashed = WEXITSTATUS(status) == testing::crashed_status;
        if (!crashed) {
            // A copy that fails without crashing exits with 1 and ends the loop too; this tells it
            // from success.
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        const std::string where = "crash at file operation " + std::to_string(crash_at);
        clear_unfinished_copies(folder());
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
        EXPECT_TRUE(testing::read_file(folder() / image_place()) == image) << where;
        // The area is not emptied between rounds, so copies finished in earlier rounds are checked
        // again.
        for (const auto& [path, content] : damaged_area()) {
            EXPECT_FALSE(fs::path(path).filename().string().starts_with(unfinished_copy_prefix)) << where;
            EXPECT_TRUE(content == image) << path << ", " << where;
        }
    }
    // steps is the first round without a crash, so 6 or more means at least five crash points were
    // tried.
    EXPECT_GT(steps, 5);
    // No copy is ever written over: each finished one has its own name.
    const auto kept = damaged_area();
    EXPECT_TRUE(kept.contains("origin/" + row_.at("subdir") + "/" + row_.at("image_path")));
    auto again = keep_damaged_copy(system_file_ops(), folder(), image_place());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(damaged_area().size(), kept.size() + 1);
}

// The person's choice: the damaged file goes (its copy stays), the whole
// preview is kept as an earlier version, the row leaves the listing; the
// phone's next session stores the item whole under its own names.
TEST_F(DamagedFiles, ResendingTakesTheItemOutUntilThePhoneSendsItWhole) {
    auto copy = keep_damaged_copy(system_file_ops(), folder(), image_place());
    ASSERT_TRUE(copy);
    // The copy comes first because the record has to carry its path; without one the resend is
    // refused.
    record_damaged_image(*copy);
    auto connection = catalogue::open_conn(catalogue::catalogue_path(folder()));
    ASSERT_TRUE(connection);
    ASSERT_TRUE(resend_damaged_item(system_file_ops(), folder(), *connection, "photo", 1700000100).ok());

    EXPECT_TRUE(testing::catalogue_row(folder(), "files", "photo").empty());
    EXPECT_FALSE(fs::exists(folder() / image_place()));
    EXPECT_FALSE(fs::exists(folder() / preview_place()));
    const auto versions = testing::files_below(catalogue::replaced_dir(folder()));
    // Just the preview: the damaged image is not kept as a version.
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions.begin()->second, "the preview");
    auto preview_hash = catalogue::read_file_hash(*connection, ".replaced/" + versions.begin()->first);
    // ok() says the lookup worked, has_value() that a hash is recorded under the preview's new
    // place.
    ASSERT_TRUE(preview_hash.ok());
    EXPECT_TRUE(preview_hash->has_value()) << "the kept preview keeps its hash";
    auto records = catalogue::list_damage(*connection);
    // The damage record outlives the row and is marked with the time of the resend.
    ASSERT_TRUE(records.ok() && records->size() == 1u);
    EXPECT_EQ(records->front().resend_at, 1700000100);

    for (const auto& part : photo()) ASSERT_TRUE(upload(part).starts_with(R"({"code":1,)"));
    const auto again = testing::catalogue_row(folder(), "files", "photo");
    ASSERT_FALSE(again.empty());
    for (const auto* column : {"image_path", "compressed", "subdir"}) EXPECT_EQ(again.at(column), row_.at(column));
    EXPECT_TRUE(testing::read_file(folder() / image_place()) == photo()[1].content);
    // Neither the resend nor the new upload added to or removed from the damaged area.
    EXPECT_EQ(damaged_area().size(), 1u);
}

TEST_F(DamagedFiles, ResendingIsRefusedWhileTheDamagedBytesHaveNoCopy) {
    record_damaged_image(std::nullopt);
    auto connection = catalogue::open_conn(catalogue::catalogue_path(folder()));
    ASSERT_TRUE(connection);
    const Status refused = resend_damaged_item(system_file_ops(), folder(), *connection, "photo", 1700000100);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "the damaged file has no kept copy: " + image_place());
    // The whole row is compared, so a refusal that changed even one column would show.
    EXPECT_EQ(testing::catalogue_row(folder(), "files", "photo"), row_);
    EXPECT_TRUE(fs::exists(folder() / image_place()));
}

}  // namespace
}  // namespace vantrel::store

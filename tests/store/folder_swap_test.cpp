// A backup folder swapped at its path in the middle of an operation, as a
// disk that goes away leaves the empty folder beneath its mount point: the
// operation's writes stay in the folder it opened, and nothing at all lands
// in the folder now at the path.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "catalogue/storage.h"
#include "platform/storage_guard.h"
#include "support/multipart_builder.h"
#include "support/temp_dir.h"
#include "support/upload_driver.h"
#include "store/idle_catalogue.h"
#include "store/sweep.h"
#include "upload/upload_handler.h"

namespace vantrel::store {
namespace {

namespace fs = std::filesystem;
using testing::ItemPart;

// Moves the folder away and makes an empty one at its path.
void swap_folder(const fs::path& folder, const fs::path& away) {
    fs::rename(folder, away);
    fs::create_directory(folder);
}

// Everything at and below `folder`: files and folders alike.
std::size_t entries_below(const fs::path& folder) {
    std::size_t count = 0;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) ++count;
    return count;
}

// The real calls, with the folder swapped once, just before the first call
// of the chosen kind on a path that contains `path_part`.
class SwappingFileOps : public FileOps {
public:
    enum class Call { create, sync_data, make_directories, rename };

    SwappingFileOps(fs::path folder, fs::path away, Call call, std::string path_part)
        : folder_(std::move(folder)), away_(std::move(away)), call_(call), path_part_(std::move(path_part)) {}

    bool swapped() const { return swapped_; }

    Result<UniqueFd> create(const fs::path& path) const override {
        maybe_swap(Call::create, path);
        return FileOps::create(path);
    }
    Status sync_data(int fd) const override {
        maybe_swap(Call::sync_data, {});
        return FileOps::sync_data(fd);
    }
    Status sync_whole(int fd) const override {
        maybe_swap(Call::sync_data, {});
        return FileOps::sync_whole(fd);
    }
    Result<bool> make_directories(const fs::path& path) const override {
        maybe_swap(Call::make_directories, path);
        return FileOps::make_directories(path);
    }
    Status rename(const fs::path& from, const fs::path& to) const override {
        maybe_swap(Call::rename, to);
        return FileOps::rename(from, to);
    }

private:
    void maybe_swap(Call call, const fs::path& path) const {
        std::lock_guard lock(mutex_);
        if (swapped_ || call != call_ || path.string().find(path_part_) == std::string::npos) return;
        swap_folder(folder_, away_);
        swapped_ = true;
    }

    fs::path folder_;
    fs::path away_;
    Call call_;
    std::string path_part_;
    mutable std::mutex mutex_;  // guards swapped_ for calls from several threads
    mutable bool swapped_ = false;
};

class FolderSwap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(catalogue::init_storage(folder())); }

    fs::path folder() const { return dir_.path() / "backup"; }
    fs::path away() const { return dir_.path() / "away"; }
    // A context that serves the folder under a storage guard, or without one.
    upload::UploadContext context(bool guarded) const {
        auto app = http_api::AppState::make(folder());
        if (guarded) {
            app.storage = std::make_shared<platform::StorageGuard>();
            EXPECT_EQ(app.storage->serve(folder()), platform::StorageCondition::writable);
        }
        return upload::UploadContext::make(std::move(app));
    }
    // Whether the item is acknowledged in `where`: committed, or waiting in staging.
    static bool kept_in(const fs::path& where, const std::string& id) {
        return !testing::catalogue_row(where, "files", id).empty() ||
               !testing::catalogue_row(where, "staging", id).empty();
    }

    testing::TempDir dir_;
};

TEST_F(FolderSwap, AnUploadWritesNothingIntoTheFolderNowAtThePath) {
    using Call = SwappingFileOps::Call;
    const struct {
        const char* name;
        bool guarded;
        bool preview_first;  // the image waits in staging, the preview commits the item
        Call call;
        std::string path_part;
    } cases[] = {
        {"before the temporary file", false, false, Call::create, ".upload_tmp_"},
        {"after the temporary file", false, false, Call::sync_data, ""},
        {"before the move into staging", true, false, Call::make_directories, "staging"},
        {"before the commit's moves", false, true, Call::rename, "2023-11"},
        {"before the commit's moves, guarded", true, true, Call::rename, "2023-11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto context = this->context(c.guarded);
        ItemPart image;
        image.content = std::string(3000, 'i');
        if (c.preview_first) {
            ASSERT_EQ(testing::send_upload(context, testing::item_part_body(image).content_type(),
                                           testing::item_part_body(image).body())
                          .status,
                      200u);
        }
        ItemPart preview;
        preview.type = "2";
        preview.filename = "IMG_0001_small.JPG";
        preview.content = std::string(200, 'p');
        const ItemPart& sent = c.preview_first ? preview : image;
        const SwappingFileOps ops(folder(), away(), c.call, c.path_part);
        testing::SendOptions options;
        options.ops = &ops;
        const auto body = testing::item_part_body(sent);
        const auto reply = testing::send_upload(context, body.content_type(), body.body(), options);

        ASSERT_TRUE(ops.swapped());
        EXPECT_EQ(entries_below(folder()), 0u);
        // Completed where it began, or refused; an acknowledged part stays acknowledged.
        EXPECT_TRUE(reply.status == 200u || reply.status == 500u) << reply.status;
        if (reply.status == 200u || c.preview_first) {
            EXPECT_TRUE(kept_in(away(), "item-1"));
        }
        // Back to the start for the next case.
        fs::remove_all(folder());
        fs::remove_all(away());
        ASSERT_TRUE(catalogue::init_storage(folder()));
    }
}

TEST_F(FolderSwap, TheIdleConnectionKeepsToTheFolderItOpened) {
    platform::StorageGuard storage;
    ASSERT_EQ(storage.serve(folder()), platform::StorageCondition::writable);
    IdleCatalogue idle;
    {
        const auto operation = storage.open_confirmed(folder());
        ASSERT_TRUE(operation.handle);
        idle.hold(operation.handle->path());
    }
    // The operation is over; the connection holds on to the folder it opened.
    ASSERT_TRUE(idle.holding());
    swap_folder(folder(), away());
    // The disk goes: the connection is dropped.
    idle.release();
    // No later operation opens it again at the folder now at the path.
    EXPECT_FALSE(storage.open_confirmed(folder()).handle);
    EXPECT_EQ(entries_below(folder()), 0u);
}

TEST_F(FolderSwap, TheExpiryOfWaitingPartsWritesNothingIntoTheFolderNowAtThePath) {
    platform::StorageGuard storage;
    ASSERT_EQ(storage.serve(folder()), platform::StorageCondition::writable);
    const auto confirmed = storage.open_confirmed(folder());
    ASSERT_TRUE(confirmed.handle);
    swap_folder(folder(), away());
    sweep_staging(confirmed.handle->path(), SweepMoment::running);
    EXPECT_EQ(entries_below(folder()), 0u);
    // The folder at the path is not the backup disk: no chore gets to write there.
    EXPECT_FALSE(storage.open_confirmed(folder()).handle);
}

}  // namespace
}  // namespace vantrel::store

// Commits that finish together share their syncs, and every reply still
// comes only when what it acknowledges is durable.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "catalogue/layout.h"
#include "catalogue/storage.h"
#include "support/faulty_file_ops.h"
#include "support/multipart_builder.h"
#include "support/temp_dir.h"
#include "support/upload_driver.h"
#include "upload/staging.h"
#include "upload/upload_handler.h"

namespace vantrel::upload {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFileOps;
using testing::ItemPart;

constexpr std::string_view accepted_prefix = R"({"code":1,)";

ItemPart photo_part(int item, bool preview) {
    ItemPart part;
    part.id = "item-" + std::to_string(item);
    part.type = preview ? "2" : "1";
    part.media_type = "1";
    part.origin_type = "1";
    part.file_date = "1700000000";  // 2023-11
    part.filename = "IMG_" + std::to_string(1000 + item) + ".JPG";
    part.content = (preview ? "preview of " : "image of ") + part.id;
    return part;
}

// The file-system calls with a model of what a power cut would lose: the
// data written to a file and not yet synced, and the names made or removed
// in a folder since its last sync. Safe to share between threads.
class PowerCutModel : public FileOps {
public:
    Result<UniqueFd> create(const fs::path& path) const override {
        auto fd = FileOps::create(path);
        std::lock_guard lock(mutex_);
        if (fd) {
            open_files_[fd->get()] = path;
            unsynced_data_.insert(path);
            unsynced_names_.insert(path);
        }
        return fd;
    }
    Status sync_data(int fd) const override {
        auto synced = FileOps::sync_data(fd);
        std::lock_guard lock(mutex_);
        if (synced) unsynced_data_.erase(open_files_[fd]);
        return synced;
    }
    Status sync_directory(const fs::path& path) const override {
        auto synced = FileOps::sync_directory(path);
        std::lock_guard lock(mutex_);
        if (synced) std::erase_if(unsynced_names_, [&](const fs::path& name) { return name.parent_path() == path; });
        return synced;
    }
    Status rename(const fs::path& from, const fs::path& to) const override {
        auto renamed = FileOps::rename(from, to);
        std::lock_guard lock(mutex_);
        if (renamed) moved(from, to);
        return renamed;
    }
    Status exchange(const fs::path& a, const fs::path& b) const override {
        auto swapped = FileOps::exchange(a, b);
        std::lock_guard lock(mutex_);
        if (swapped) {
            const bool a_unsynced = unsynced_data_.erase(a) > 0;
            const bool b_unsynced = unsynced_data_.erase(b) > 0;
            if (a_unsynced) unsynced_data_.insert(b);
            if (b_unsynced) unsynced_data_.insert(a);
            unsynced_names_.insert(a);
            unsynced_names_.insert(b);
        }
        return swapped;
    }
    Result<bool> make_directories(const fs::path& path) const override {
        std::vector<fs::path> missing;
        for (fs::path folder = path; !fs::exists(folder); folder = folder.parent_path()) missing.push_back(folder);
        auto made = FileOps::make_directories(path);
        std::lock_guard lock(mutex_);
        if (made) unsynced_names_.insert(missing.begin(), missing.end());
        return made;
    }

    // What a power cut now would lose of `file`: its data, or its own name
    // or a folder's name on the way down from `top`.
    std::string would_lose(const fs::path& file, const fs::path& top) const {
        std::lock_guard lock(mutex_);
        if (unsynced_data_.contains(file)) return "the data of " + file.string();
        for (fs::path name = file; name != top && name != name.root_path(); name = name.parent_path()) {
            if (unsynced_names_.contains(name)) return "the name " + name.string();
        }
        return {};
    }

private:
    void moved(const fs::path& from, const fs::path& to) const {
        if (unsynced_data_.erase(from)) unsynced_data_.insert(to);
        unsynced_names_.insert(from);
        unsynced_names_.insert(to);
    }

    mutable std::mutex mutex_;  // guards the three below
    mutable std::map<int, fs::path> open_files_;
    mutable std::set<fs::path> unsynced_data_;
    mutable std::set<fs::path> unsynced_names_;
};

class CommitGroups : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(catalogue::init_storage(folder())); }
    fs::path folder() const { return dir_.path() / "backup"; }
    std::string upload(const ItemPart& part, const FileOps* ops) {
        const auto body = testing::item_part_body(part);
        testing::SendOptions options;
        options.ops = ops;
        return testing::send_upload(context_, body.content_type(), body.body(), options).body;
    }

    testing::TempDir dir_;
    UploadContext context_ = UploadContext::make(dir_.path() / "backup");
};

TEST_F(CommitGroups, ItemsThatCompleteTogetherShareTheirFolderSyncs) {
    constexpr int items = 6;
    FaultyFileOps ops;  // records the calls, fails none
    for (int item = 0; item < items; ++item) {
        ASSERT_TRUE(upload(photo_part(item, true), &ops).starts_with(accepted_prefix));
    }
    std::vector<std::string> replies(items);
    std::vector<std::thread> phones;
    {
        // While a commit holds the lock, the last parts of all items arrive.
        std::unique_lock held(*context_.commit_lock);
        for (int item = 0; item < items; ++item) {
            phones.emplace_back([&, item] { replies[item] = upload(photo_part(item, false), &ops); });
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (context_.commits->size() < items && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(context_.commits->size(), static_cast<std::size_t>(items));
    }
    for (auto& phone : phones) phone.join();

    for (int item = 0; item < items; ++item) {
        EXPECT_TRUE(replies[item].starts_with(accepted_prefix)) << replies[item];
        const auto row = testing::catalogue_row(folder(), "files", "item-" + std::to_string(item));
        ASSERT_FALSE(row.empty()) << item;
        EXPECT_EQ(testing::read_file(folder() / "origin" / "2023-11" / row.at("image_path")),
                  "image of item-" + std::to_string(item));
    }
    std::map<fs::path, int> folder_syncs;
    for (const auto& path : ops.paths_of(FaultyFileOps::Call::sync_directory)) ++folder_syncs[path];
    EXPECT_EQ(folder_syncs[folder() / "origin" / "2023-11"], 1);
    EXPECT_EQ(folder_syncs[folder() / "compressed" / "2023-11"], 1);
    EXPECT_EQ(context_.commits->size(), 0u);
}

// Only staging fills an item's staging folder, and only under the commit
// lock, so that no commit of the item can take the folder in between.
TEST_F(CommitGroups, APartEntersItsStagingFolderOnlyUnderTheCommitLock) {
    std::string reply;
    std::thread phone;
    {
        std::unique_lock held(*context_.commit_lock);
        phone = std::thread([&] { reply = upload(photo_part(1, true), nullptr); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (context_.commits->size() < 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(context_.commits->size(), 1u);
        // Received and synced, waiting for the lock: still at its temporary name.
        EXPECT_EQ(testing::temp_files_in(folder()).size(), 1u);
        EXPECT_TRUE(testing::files_below(folder() / "staging").empty());
    }
    phone.join();
    EXPECT_TRUE(reply.starts_with(accepted_prefix)) << reply;
    EXPECT_TRUE(testing::temp_files_in(folder()).empty());
    EXPECT_EQ(testing::files_below(folder() / "staging").size(), 1u);
}

// Each reply is checked against what a power cut at that moment would lose.
TEST_F(CommitGroups, AReplyComesOnlyOnceWhatItAcknowledgesIsDurable) {
    PowerCutModel model;
    const fs::path staging = folder() / "staging";
    for (int item = 0; item < 3; ++item) {
        SCOPED_TRACE(item);
        const ItemPart preview = photo_part(item, true);
        ASSERT_TRUE(upload(preview, &model).starts_with(accepted_prefix));
        // A waiting part: its staged file and the item's folder.
        const fs::path staged = item_staging_dir(staging, preview.id) / ("cmp_" + preview.filename);
        ASSERT_TRUE(fs::exists(staged));
        EXPECT_EQ(model.would_lose(staged, folder()), "");

        ASSERT_TRUE(upload(photo_part(item, false), &model).starts_with(accepted_prefix));
        const auto row = testing::catalogue_row(folder(), "files", preview.id);
        ASSERT_FALSE(row.empty());
        for (const fs::path& stored : {folder() / "origin" / "2023-11" / row.at("image_path"),
                                      folder() / "compressed" / "2023-11" / row.at("compressed")}) {
            ASSERT_TRUE(fs::exists(stored)) << stored;
            EXPECT_EQ(model.would_lose(stored, folder()), "");
        }
    }
}

}  // namespace
}  // namespace vantrel::upload

// Commits that finish together share their syncs, and every reply still
// comes only when what it acknowledges is durable.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "catalogue/layout.h"
#include "catalogue/storage.h"
#include "platform/backup_folder_handle.h"
#include "support/faulty_file_ops.h"
#include "support/multipart_builder.h"
#include "support/temp_dir.h"
#include "support/upload_driver.h"
#include "store/committer.h"
#include "upload/upload_handler.h"

namespace vantrel::store {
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
    Status sync_data(int fd) const override { return record_data_sync(fd, FileOps::sync_data(fd)); }
    Status sync_whole(int fd) const override { return record_data_sync(fd, FileOps::sync_whole(fd)); }
    Status record_data_sync(int fd, Status synced) const {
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
        if (renamed) {
            note_move_out_of_staging(from);
            moved(from, to);
        }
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

    // The parts moved out of an item's staging folder while a power cut
    // would have lost its commit journal, which the next start needs to
    // finish or undo the commit.
    std::vector<std::string> moves_before_the_journal() const {
        std::lock_guard lock(mutex_);
        return early_moves_;
    }

private:
    void note_move_out_of_staging(const fs::path& from) const {
        const fs::path item_dir = from.parent_path();
        if (item_dir.parent_path().filename() != "staging") return;
        const fs::path journal = item_dir / "commit";
        if (unsynced_data_.contains(journal) || unsynced_names_.contains(journal) ||
            unsynced_names_.contains(item_dir) || !fs::exists(journal)) {
            early_moves_.push_back(from.string());
        }
    }

    void moved(const fs::path& from, const fs::path& to) const {
        if (unsynced_data_.erase(from)) unsynced_data_.insert(to);
        unsynced_names_.insert(from);
        unsynced_names_.insert(to);
    }

    mutable std::mutex mutex_;  // guards the three below
    mutable std::map<int, fs::path> open_files_;
    mutable std::set<fs::path> unsynced_data_;
    mutable std::set<fs::path> unsynced_names_;
    mutable std::vector<std::string> early_moves_;
};

// Syncs that must be made at the same time: a sync of a path of a meeting
// waits, up to a deadline, until every other path of the meeting is being
// synced too. Syncs made one after the other never fill their meeting and go
// on when the deadline passes. Safe to share between threads.
class SyncMeetings : public FileOps {
public:
    explicit SyncMeetings(std::vector<std::set<fs::path>> meetings)
        : meetings_(std::move(meetings)), in_flight_(meetings_.size()), met_(meetings_.size(), false) {}

    Result<UniqueFd> create(const fs::path& path) const override {
        auto fd = FileOps::create(path);
        std::lock_guard lock(mutex_);
        if (fd) open_files_[fd->get()] = platform::shown_path(path);
        return fd;
    }
    Status sync_data(int fd) const override { return meet_fd(fd), FileOps::sync_data(fd); }
    Status sync_whole(int fd) const override { return meet_fd(fd), FileOps::sync_whole(fd); }
    void meet_fd(int fd) const {
        fs::path path;
        {
            std::lock_guard lock(mutex_);
            if (auto open = open_files_.find(fd); open != open_files_.end()) path = open->second;
        }
        meet(path);
    }
    Status sync_directory(const fs::path& path) const override {
        meet(platform::shown_path(path));
        return FileOps::sync_directory(path);
    }

    // True when every sync of meeting `index` was in progress at one moment.
    bool met(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return met_[index];
    }

private:
    void meet(const fs::path& path) const {
        std::unique_lock lock(mutex_);
        for (std::size_t i = 0; i < meetings_.size(); ++i) {
            if (!meetings_[i].contains(path) || met_[i]) continue;
            in_flight_[i].insert(path);
            if (in_flight_[i].size() == meetings_[i].size()) {
                met_[i] = true;
                everyone_.notify_all();
            }
            everyone_.wait_for(lock, std::chrono::seconds(10), [&] { return met_[i]; });
            in_flight_[i].erase(path);
        }
    }

    const std::vector<std::set<fs::path>> meetings_;
    mutable std::mutex mutex_;  // guards the three below
    mutable std::map<int, fs::path> open_files_;
    mutable std::vector<std::set<fs::path>> in_flight_;
    mutable std::vector<bool> met_;
    mutable std::condition_variable everyone_;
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
    // Waits, with a deadline, until `count` parts wait for the commit lock.
    bool queued(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (context_.store->queued_parts() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return context_.store->queued_parts() == count;
    }
    // The last parts of `items` items, all arriving while a commit holds the
    // lock, so that the next holder serves them as one group; the replies.
    std::vector<std::string> last_parts_in_one_group(int items, const FileOps* ops) {
        std::vector<std::string> replies(items);
        std::vector<std::thread> phones;
        {
            auto held = context_.store->pause_commits();
            for (int item = 0; item < items; ++item) {
                phones.emplace_back([&, item] { replies[item] = upload(photo_part(item, false), ops); });
            }
            EXPECT_TRUE(queued(static_cast<std::size_t>(items)));
        }
        for (auto& phone : phones) phone.join();
        return replies;
    }

    testing::TempDir dir_;
    upload::UploadContext context_ = upload::UploadContext::make(dir_.path() / "backup");
};

TEST_F(CommitGroups, ItemsThatCompleteTogetherShareTheirFolderSyncs) {
    constexpr int items = 6;
    FaultyFileOps ops;  // records the calls, fails none
    for (int item = 0; item < items; ++item) {
        ASSERT_TRUE(upload(photo_part(item, true), &ops).starts_with(accepted_prefix));
    }
    const std::vector<std::string> replies = last_parts_in_one_group(items, &ops);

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
    EXPECT_EQ(context_.store->queued_parts(), 0u);
}

// Only staging fills an item's staging folder, and only under the commit
// lock, so that no commit of the item can take the folder in between.
TEST_F(CommitGroups, APartEntersItsStagingFolderOnlyUnderTheCommitLock) {
    std::string reply;
    std::thread phone;
    {
        auto held = context_.store->pause_commits();
        phone = std::thread([&] { reply = upload(photo_part(1, true), nullptr); });
        EXPECT_TRUE(queued(1));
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
    EXPECT_EQ(model.moves_before_the_journal(), std::vector<std::string>{});
}

// Syncs that protect independent things are made at once, so that a slow
// disk flushes once for them rather than once each.
TEST_F(CommitGroups, SyncsThatNeedNoOrderAreMadeAtOnce) {
    const auto item_dir = [&](int item) { return item_staging_dir(folder() / "staging", "item-" + std::to_string(item)); };
    const fs::path origin_month = folder() / "origin" / "2023-11";
    const fs::path compressed_month = folder() / "compressed" / "2023-11";
    struct Case {
        std::string what;
        int item;
        bool last_part;
        std::set<fs::path> meeting;
    };
    const std::vector<Case> cases = {
        {"a new item folder and its first part's name", 0, false, {folder() / "staging", item_dir(0)}},
        {"a commit journal's data and its name", 1, true, {item_dir(1) / "commit", item_dir(1)}},
        {"the month folders a commit entered", 2, true, {origin_month, compressed_month}},
    };
    for (const auto& c : cases) {
        if (c.last_part) {
            ASSERT_TRUE(upload(photo_part(c.item, true), nullptr).starts_with(accepted_prefix));
        }
        const SyncMeetings ops({c.meeting});
        ASSERT_TRUE(upload(photo_part(c.item, !c.last_part), &ops).starts_with(accepted_prefix)) << c.what;
        EXPECT_TRUE(ops.met(0)) << c.what;
    }
}

// The journals of items that complete together are synced at once, before
// any of them moves.
TEST_F(CommitGroups, TheJournalsOfAGroupAreSyncedAtOnce) {
    constexpr int items = 4;
    for (int item = 0; item < items; ++item) {
        ASSERT_TRUE(upload(photo_part(item, true), nullptr).starts_with(accepted_prefix));
    }
    std::set<fs::path> journals;
    for (int item = 0; item < items; ++item) {
        journals.insert(item_staging_dir(folder() / "staging", "item-" + std::to_string(item)) / "commit");
    }
    const SyncMeetings ops({journals});
    const std::vector<std::string> replies = last_parts_in_one_group(items, &ops);
    for (const auto& reply : replies) EXPECT_TRUE(reply.starts_with(accepted_prefix)) << reply;
    EXPECT_TRUE(ops.met(0));
}

// Counts the parts acknowledged as counting their item, and those that did not.
class CountedItems final : public upload::UploadEvents {
public:
    void part_accepted(const upload::UploadPeer&, std::uint64_t, bool counts_item, bool) override {
        std::lock_guard lock(mutex);
        ++(counts_item ? counting : not_counting);
    }
    void part_refused(const upload::UploadPeer&, std::string_view, std::string_view) override {}

    std::mutex mutex;  // guards the two counts: each phone's thread reports
    int counting = 0;
    int not_counting = 0;
};

// Both parts of an item in one group commit it once: one of them counts it.
TEST_F(CommitGroups, PartsThatCommitTheirItemTogetherCountItOnce) {
    auto counted = std::make_shared<CountedItems>();
    context_.events = counted;
    std::vector<std::thread> phones;
    {
        auto held = context_.store->pause_commits();
        phones.emplace_back([&] { EXPECT_TRUE(upload(photo_part(0, true), nullptr).starts_with(accepted_prefix)); });
        phones.emplace_back([&] { EXPECT_TRUE(upload(photo_part(0, false), nullptr).starts_with(accepted_prefix)); });
        EXPECT_TRUE(queued(2));
    }
    for (auto& phone : phones) phone.join();
    ASSERT_FALSE(testing::catalogue_row(folder(), "files", "item-0").empty());
    std::lock_guard lock(counted->mutex);
    EXPECT_EQ(counted->counting, 1);
    EXPECT_EQ(counted->not_counting, 1);
}

}  // namespace
}  // namespace vantrel::store

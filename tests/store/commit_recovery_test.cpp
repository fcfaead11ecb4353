// A crash at any point of a commit: the upload that completes an item runs in
// a child process that dies at its n-th file operation, for every n. The next
// start must leave every stored file named by a catalogue row, every row's
// files holding its item's bytes, nothing in staging that no staging row
// names, and the item either stored or waiting for the part the phone sends
// again, which then stores it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "catalogue/database.h"
#include "catalogue/file_hashes.h"
#include "common/sha256.h"
#include "catalogue/layout.h"
#include "service/folder_preparation.h"
#include "support/catalogue_fixture.h"
#include "support/crashing_file_ops.h"
#include "support/log_capture.h"
#include "support/multipart_builder.h"
#include "support/temp_dir.h"
#include "support/upload_driver.h"
#include "store/commit_journal.h"
#include "store/committer.h"
#include "store/replaced_versions.h"

namespace vantrel::store {
namespace {

namespace fs = std::filesystem;
using testing::ItemPart;

using testing::CrashingOps;
using testing::crashed_status;

ItemPart part(std::string id, std::string filename, std::string content, std::string type, std::string media_type) {
    ItemPart item;
    item.id = std::move(id);
    item.type = std::move(type);
    item.media_type = std::move(media_type);
    item.origin_type = "3";
    item.file_date = "1700000000";
    item.filename = std::move(filename);
    item.content = std::move(content);
    if (item.media_type == "2") item.video_time = "2.0";
    return item;
}

// The three parts of a live photo, the preview last; `version` marks the bytes.
std::vector<ItemPart> live_photo(const std::string& id, const std::string& version) {
    return {part(id, "IMG_0001.HEIC", id + "-image-" + version, "1", "1"),
            part(id, "IMG_0001.MOV", id + "-video-" + version, "1", "2"),
            part(id, "IMG_0001.JPG", id + "-preview-" + version, "2", "1")};
}

class CommitRecovery : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    fs::path folder() const { return dir_.path() / "backup"; }

    std::string upload(const ItemPart& item, const FileOps* ops = nullptr) {
        const auto body = testing::item_part_body(item);
        testing::SendOptions options;
        options.ops = ops;
        return testing::send_upload(context_, body.content_type(), body.body(), options).body;
    }

    // Sends `item` in a child process that dies at its n-th file operation.
    // True when it died there, false when the upload ran to its end first.
    bool upload_until_crash(const ItemPart& item, int crash_at) {
        // No SQLite connection may be shared with the child.
        context_.store->release_catalogue();
        const pid_t child = ::fork();
        if (child == 0) {
            const CrashingOps ops(crash_at);
            upload(item, &ops);
            ::_exit(0);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        return WEXITSTATUS(status) == crashed_status;
    }

    // What the service does at each start.
    void start() { ASSERT_TRUE(service::prepare_folder(folder()).ok()); }

    // Every stored file, as "<kind dir>/<month>/<name>", against every file
    // that the rows name, with the bytes each holds.
    void expect_every_stored_file_named_by_a_row(const std::string& where) {
        std::set<std::string> named;
        for (const auto& row : testing::read_rows(catalogue::catalogue_path(folder()))) {
            if (row.image_path) named.insert("origin/" + *row.subdir + "/" + *row.image_path);
            if (row.video_path) named.insert("origin/" + *row.subdir + "/" + *row.video_path);
            if (row.compressed) named.insert("compressed/" + *row.subdir + "/" + *row.compressed);
        }
        std::set<std::string> stored;
        for (const std::string kind_dir : {"origin", "compressed"}) {
            for (const auto& [path, content] : testing::files_below(folder() / kind_dir)) {
                stored.insert(kind_dir + "/" + path);
            }
        }
        EXPECT_EQ(stored, named) << where;
        auto connection = catalogue::open_conn(catalogue::catalogue_path(folder()));
        ASSERT_TRUE(connection);
        expect_hashes_that_match(*connection, stored, where);
        std::set<std::string> waiting;
        auto rows = connection->prepare("SELECT id, image_name, video_name, compressed_name FROM staging");
        ASSERT_TRUE(rows);
        while (*rows->step() == catalogue::Statement::Step::row) {
            const fs::path item_dir = item_staging_dir("", *rows->column_text_or_null(0).value());
            for (int column = 1; column <= 3; ++column) {
                if (auto name = rows->column_text_or_null(column).value()) waiting.insert((item_dir / *name).string());
            }
        }
        std::set<std::string> staged;
        for (const auto& [path, content] : testing::files_below(folder() / "staging")) staged.insert(path);
        EXPECT_EQ(staged, waiting) << where;
        EXPECT_TRUE(testing::temp_files_in(folder()).empty()) << where;
    }

    // Every stored file has its hash; a kept version may lack one (kept after
    // the commit's transaction, a crash can come between), but no hash that
    // a file has is another file's.
    void expect_hashes_that_match(catalogue::Connection& connection, const std::set<std::string>& stored,
                                  const std::string& where) {
        const auto sha256_of = [](const std::string& bytes) {
            Sha256 hash;
            hash.add(bytes);
            return hash.finish_hex();
        };
        for (const auto& place : stored) {
            const auto row = catalogue::read_file_hash(connection, place);
            ASSERT_TRUE(row.ok() && row->has_value()) << place << ", " << where;
            EXPECT_EQ((*row)->sha256, sha256_of(testing::read_file(folder() / place))) << place << ", " << where;
        }
        for (const auto& [path, content] : testing::files_below(folder() / ".replaced")) {
            const auto row = catalogue::read_file_hash(connection, ".replaced/" + path);
            ASSERT_TRUE(row.ok());
            if (row->has_value()) {
                EXPECT_EQ((*row)->sha256, sha256_of(content)) << path << ", " << where;
            }
        }
    }

    // The stored bytes of each part of item `id`, empty when it has no row.
    std::vector<std::string> stored_item(const std::string& id) {
        const auto row = testing::catalogue_row(folder(), "files", id);
        if (row.empty()) return {};
        const auto read = [&](const std::string& kind_dir, const std::string& column) {
            return testing::read_file(folder() / kind_dir / row.at("subdir") / row.at(column));
        };
        return {read("origin", "image_path"), read("origin", "video_path"), read("compressed", "compressed")};
    }

    static std::vector<std::string> bytes_of(const std::vector<ItemPart>& parts) {
        return {parts[0].content, parts[1].content, parts[2].content};
    }

    testing::TempDir dir_;
    upload::UploadContext context_ = upload::UploadContext::make(dir_.path() / "backup");
    testing::LogCapture log_;
};

TEST_F(CommitRecovery, ACrashAtAnyPointOfAFirstCommitLeavesTheItemWholeOrAbsent) {
    bool crashed = true;
    int committed_after_crash = 0;
    int steps = 0;
    for (int crash_at = 1; crashed; ++crash_at) {
        steps = crash_at;
        const std::string id = "item-" + std::to_string(crash_at);
        const auto parts = live_photo(id, "1");
        upload(parts[0]);
        upload(parts[1]);
        crashed = upload_until_crash(parts[2], crash_at);
        start();
        const std::string where = "crash at file operation " + std::to_string(crash_at);
        expect_every_stored_file_named_by_a_row(where);
        if (crashed && !stored_item(id).empty()) ++committed_after_crash;
        // The phone got no reply and sends the part again.
        if (crashed) {
            EXPECT_TRUE(upload(parts[2]).starts_with(R"({"code":1,)")) << where;
        }
        EXPECT_EQ(stored_item(id), bytes_of(parts)) << where;
    }
    EXPECT_GT(steps, 10) << "the sweep ran through the commit's own steps";
    EXPECT_GT(committed_after_crash, 0) << "a crash after the moves finishes the commit at the next start";
    EXPECT_TRUE(log_.count_containing("已完成中断的提交: id=") > 0);
    EXPECT_TRUE(log_.count_containing("已撤回中断的提交: id=") > 0);
}

TEST_F(CommitRecovery, ACrashWhileAnItemReplacesItsOwnFilesKeepsOneWholeVersion) {
    const auto first = live_photo("again", "1");
    for (const auto& item : first) upload(item);
    ASSERT_EQ(stored_item("again"), bytes_of(first));

    const auto second = live_photo("again", "2");
    bool crashed = true;
    for (int crash_at = 1; crashed; ++crash_at) {
        upload(second[0]);
        upload(second[1]);
        crashed = upload_until_crash(second[2], crash_at);
        start();
        const std::string where = "crash at file operation " + std::to_string(crash_at);
        expect_every_stored_file_named_by_a_row(where);
        const auto stored = stored_item("again");
        EXPECT_TRUE(stored == bytes_of(first) || stored == bytes_of(second)) << where;
        if (!crashed) {
            EXPECT_EQ(stored, bytes_of(second)) << where;
        }
        // Go back to the first version for the next crash point.
        if (stored == bytes_of(second)) {
            for (const auto& item : first) upload(item);
        }
    }
}

// Whatever the crash point, the earlier bytes of a replaced item are either
// still its stored files or kept in the versions area once the next start
// has run.
TEST_F(CommitRecovery, ACrashWhileAnItemReplacesItsOwnFilesNeverLosesTheEarlierBytes) {
    const auto first = live_photo("again", "1");
    for (const auto& item : first) upload(item);
    const auto second = live_photo("again", "2");
    const fs::path versions = folder() / std::string(catalogue::replaced_dir_name);
    const auto expect_first_kept = [&](const std::string& where) {
        const auto stored = stored_item("again");
        std::set<std::string> kept;
        for (const auto& [path, content] : testing::files_below(versions)) kept.insert(content);
        for (const auto& earlier : bytes_of(first)) {
            const bool in_place = std::find(stored.begin(), stored.end(), earlier) != stored.end();
            EXPECT_TRUE(in_place || kept.contains(earlier)) << where << ": " << earlier << " was lost";
        }
    };
    bool crashed = true;
    int kept_after_crash = 0;
    for (int crash_at = 1; crashed; ++crash_at) {
        upload(second[0]);
        upload(second[1]);
        crashed = upload_until_crash(second[2], crash_at);
        start();
        const std::string where = "crash at file operation " + std::to_string(crash_at);
        expect_every_stored_file_named_by_a_row(where);
        expect_first_kept(where);
        const bool finished_at_start = crashed && stored_item("again") == bytes_of(second);
        if (finished_at_start) ++kept_after_crash;
        // The phone got no reply and sends the part again (once the commit
        // is finished, that would only stage it anew).
        if (crashed && !finished_at_start) upload(second[2]);
        EXPECT_EQ(stored_item("again"), bytes_of(second)) << where;
        expect_first_kept(where + ", then sent again");
        // Back to the first version, with no versions kept (expired, as a
        // month later), for the next crash point.
        for (const auto& item : first) upload(item);
        expire_replaced_versions(folder(), catalogue::now_unix_seconds() + 365 * 24 * 3600);
        ASSERT_EQ(count_replaced_versions(folder()), 0u);
    }
    EXPECT_GT(kept_after_crash, 0) << "a crash after the swaps keeps the earlier bytes at the next start";
}

TEST(CommitJournal, ReadsBackWhatItWroteWhateverTheBytes) {
    CommitJournal journal{std::string("id with\nnewline \xff", 17), "3", std::nullopt, "1700000000", "2023-11", {}, {}};
    journal.moves.push_back({PartKind::Image, "img_a b.heic", "a b.heic", false, 12});
    journal.moves.push_back({PartKind::Compressed, "cmp_a.jpg", "a_2.jpg", true, 99});
    journal.superseded.push_back({PartKind::Video, "2023-10", "a \"b\".mov"});
    journal.superseded.push_back({PartKind::Image, "", "oldest layout.heic"});
    const auto text = journal_text(journal);
    auto parsed = parse_journal(text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(journal_text(*parsed), text);
    EXPECT_EQ(parsed->id, journal.id);
    EXPECT_EQ(parsed->moves[1].final_name, "a_2.jpg");
    EXPECT_TRUE(parsed->moves[1].replacing);
    EXPECT_FALSE(parsed->video_time);
    ASSERT_EQ(parsed->superseded.size(), 2u);
    EXPECT_EQ(parsed->superseded[0].kind, PartKind::Video);
    EXPECT_EQ(parsed->superseded[0].subdir, "2023-10");
    EXPECT_EQ(parsed->superseded[0].name, "a \"b\".mov");
    EXPECT_EQ(parsed->superseded[1].subdir, "");
    // A superseded file is one name in one month folder, never a path.
    for (const std::string escaping : {"superseded img x2e2e x61", "superseded img x32303233 x2e2e2f61"}) {
        std::string bad = text;
        bad.insert(bad.rfind("end\n"), escaping + "\n");
        EXPECT_FALSE(parse_journal(bad)) << escaping;
    }
    // A journal cut short is not acted on.
    EXPECT_FALSE(parse_journal(text.substr(0, text.size() - 4)));
    EXPECT_FALSE(parse_journal(""));
}

}  // namespace
}  // namespace vantrel::store

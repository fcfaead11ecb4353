// A re-sent item that replaces its stored files with other bytes cannot lose
// the earlier ones: they are kept in the versions area for 30 days, where no
// scan of the library looks.
#include "store/replaced_versions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "catalogue/layout.h"
#include "catalogue/library_figures.h"
#include "catalogue/rebuild.h"
#include "catalogue/storage.h"
#include "support/catalogue_fixture.h"
#include "support/faulty_file_ops.h"
#include "support/log_capture.h"
#include "support/multipart_builder.h"
#include "support/temp_dir.h"
#include "support/upload_driver.h"
#include "store/committer.h"
#include "store/recovery.h"
#include "store/sweep.h"
#include "store/storage_check.h"

namespace vantrel::store {
namespace {

namespace fs = std::filesystem;
using testing::ItemPart;

constexpr std::int64_t day = 24 * 60 * 60;
// 2026-12-15 13:05:01 UTC
constexpr std::int64_t noon_ish = 1797339901;

ItemPart photo_part(bool preview, std::string content) {
    ItemPart part;
    part.id = "p";
    part.type = preview ? "2" : "1";
    part.media_type = "1";
    part.origin_type = "1";
    part.file_date = "1700000000";
    part.filename = "IMG_7.JPG";
    part.content = std::move(content);
    return part;
}

class ReplacedVersions : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(catalogue::init_storage(folder())); }

    fs::path folder() const { return dir_.path() / "backup"; }
    fs::path area() const { return folder() / ".replaced"; }

    void send_photo(const std::string& version, const FileOps* ops = nullptr) {
        for (const bool preview : {true, false}) {
            const auto body = testing::item_part_body(photo_part(preview, (preview ? "preview-" : "image-") + version));
            testing::SendOptions options;
            options.ops = ops;
            const auto reply = testing::send_upload(context_, body.content_type(), body.body(), options).body;
            ASSERT_TRUE(reply.starts_with(R"({"code":1,)")) << reply;
        }
    }
    std::string stored_image() const { return testing::read_file(folder() / "origin" / "2023-11" / "IMG_7.JPG"); }

    // The kept versions' bytes by their place below the versions area.
    std::map<std::string, std::string> kept() const { return testing::files_below(area()); }
    std::vector<std::string> kept_bytes(const std::string& kind_dir) const {
        std::vector<std::string> bytes;
        for (const auto& [path, content] : kept()) {
            if (path.starts_with(kind_dir + "/2023-11/IMG_7.replaced-")) bytes.push_back(content);
        }
        std::sort(bytes.begin(), bytes.end());
        return bytes;
    }

    testing::TempDir dir_;
    upload::UploadContext context_ = upload::UploadContext::make(dir_.path() / "backup");
    testing::LogCapture log_;
};

TEST_F(ReplacedVersions, AnItemSentAgainWithOtherBytesKeepsTheEarlierOnes) {
    send_photo("1");
    EXPECT_TRUE(kept().empty());
    send_photo("2");
    EXPECT_EQ(stored_image(), "image-2");
    EXPECT_EQ(kept_bytes("origin"), std::vector<std::string>{"image-1"});
    EXPECT_EQ(kept_bytes("compressed"), std::vector<std::string>{"preview-1"});
    EXPECT_EQ(count_replaced_versions(folder()), 2u);
    EXPECT_EQ(log_.count_containing("已保留被替换的原件: "), 2u);
    // Nothing else is left in staging.
    EXPECT_TRUE(testing::files_below(folder() / "staging").empty());

    // Several versions of one file coexist, each under its own name.
    send_photo("3");
    EXPECT_EQ(kept_bytes("origin"), (std::vector<std::string>{"image-1", "image-2"}));
    EXPECT_EQ(count_replaced_versions(folder()), 4u);
}

TEST_F(ReplacedVersions, TheSameBytesKeepNothing) {
    send_photo("1");
    send_photo("1");
    EXPECT_EQ(stored_image(), "image-1");
    EXPECT_TRUE(kept().empty());
    EXPECT_EQ(count_replaced_versions(folder()), 0u);
}

// Where the file system cannot swap two names, a copy is kept before the
// stored file is replaced.
TEST_F(ReplacedVersions, AFileSystemWithoutExchangeKeepsACopy) {
    send_photo("1");
    testing::FaultyFileOps no_exchange;
    no_exchange.fail(testing::FaultyFileOps::Call::exchange, EINVAL, "/origin/")
        .fail(testing::FaultyFileOps::Call::exchange, EINVAL, "/compressed/");
    send_photo("2", &no_exchange);
    EXPECT_EQ(stored_image(), "image-2");
    EXPECT_EQ(kept_bytes("origin"), std::vector<std::string>{"image-1"});
    EXPECT_EQ(kept_bytes("compressed"), std::vector<std::string>{"preview-1"});
}

// The item sent again under another stored name, or into another month,
// cannot leave its earlier files behind as files that no row names (which a
// rebuild would turn into a second item): they go to the versions area.
struct RenamedCase {
    std::string label;
    std::string first_name;  // the plain filename as sent
    std::string first_date;
    std::string second_name;
    std::string second_date;
    std::string old_place;  // below the kind folder: month / stored name
    std::string new_place;
};

void PrintTo(const RenamedCase& c, std::ostream* out) { *out << c.label; }

class ReplacedUnderAnotherName : public ReplacedVersions, public ::testing::WithParamInterface<RenamedCase> {
protected:
    void send_item(const std::string& name, const std::string& date, const std::string& version,
                   const FileOps* ops = nullptr) {
        for (const bool preview : {true, false}) {
            ItemPart part = photo_part(preview, (preview ? "preview-" : "image-") + version);
            part.filename = name;
            part.file_date = date;
            testing::SendOptions options;
            options.ops = ops;
            const auto reply = testing::send_upload(context_, testing::item_part_body(part).content_type(),
                                                    testing::item_part_body(part).body(), options);
            ASSERT_TRUE(reply.body.starts_with(R"({"code":1,)")) << reply.body;
        }
    }
    // The kept versions below the kind folder, by month folder and the stored
    // name they replaced (the time left out).
    std::map<std::string, std::string> kept_of(const std::string& kind) const {
        std::map<std::string, std::string> found;
        for (const auto& [path, content] : kept()) {
            if (!path.starts_with(kind + "/")) continue;
            const fs::path place = path.substr(kind.size() + 1);
            const std::string name = place.filename().string();
            const auto marker = name.find(".replaced-");
            const auto dot = name.rfind('.');
            if (marker == std::string::npos || !replaced_at_of(name)) continue;
            found[(place.parent_path() / (name.substr(0, marker) + name.substr(dot))).string()] = content;
        }
        return found;
    }
    void expect_one_item_and_its_earlier_files_kept(const RenamedCase& c) {
        using Files = std::map<std::string, std::string>;
        EXPECT_EQ(testing::files_below(folder() / "origin"), (Files{{c.new_place, "image-2"}}));
        EXPECT_EQ(testing::files_below(folder() / "compressed"), (Files{{c.new_place, "preview-2"}}));
        EXPECT_EQ(kept_of("origin"), (Files{{c.old_place, "image-1"}}));
        EXPECT_EQ(kept_of("compressed"), (Files{{c.old_place, "preview-1"}}));
        EXPECT_TRUE(testing::files_below(folder() / "staging").empty());
        const auto rows = testing::read_rows(catalogue::catalogue_path(folder()));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].image_path, fs::path(c.new_place).filename().string());

        // A rebuild from the stored files finds the one item.
        fs::remove(catalogue::catalogue_path(folder()));
        ASSERT_TRUE(catalogue::rebuild_from_filesystem(catalogue::catalogue_path(folder()), folder()));
        EXPECT_EQ(testing::read_ids(catalogue::catalogue_path(folder())).size(), 1u);
    }
};

TEST_P(ReplacedUnderAnotherName, KeepsTheEarlierFilesAndARebuildFindsOneItem) {
    const auto& c = GetParam();
    send_item(c.first_name, c.first_date, "1");
    send_item(c.second_name, c.second_date, "2");
    expect_one_item_and_its_earlier_files_kept(c);
    EXPECT_EQ(log_.count_containing("已保留被替换的原件: "), 2u);
}

// A crash after the catalogue write, before the earlier files were kept: the
// journal names them, and the next start keeps them.
TEST_P(ReplacedUnderAnotherName, AStartAfterACrashKeepsTheEarlierFiles) {
    const auto& c = GetParam();
    send_item(c.first_name, c.first_date, "1");
    testing::FaultyFileOps no_keeping;
    // Each fault fails one move into the versions area: the picture's and the preview's.
    no_keeping.fail(testing::FaultyFileOps::Call::rename, EIO, "/.replaced/")
        .fail(testing::FaultyFileOps::Call::rename, EIO, "/.replaced/");
    send_item(c.second_name, c.second_date, "2", &no_keeping);
    EXPECT_TRUE(kept().empty());

    finish_interrupted_commits(folder());
    sweep_staging(folder(), SweepMoment::start);
    expect_one_item_and_its_earlier_files_kept(c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacedUnderAnotherName,
    ::testing::Values(
        // Stored by earlier versions as say__22hi_22.jpg; the name now reads say__hi_.jpg.
        RenamedCase{"quote_decoded", "say__22hi_22.jpg", "1700000000", "say %22hi%22.jpg", "1700000000",
                    "2023-11/say__22hi_22.jpg", "2023-11/say__hi_.jpg"},
        RenamedCase{"renamed", "IMG_7.JPG", "1700000000", "IMG_7 (edited).JPG", "1700000000", "2023-11/IMG_7.JPG",
                    "2023-11/IMG_7__edited_.JPG"},
        RenamedCase{"other_month", "IMG_7.JPG", "1700000000", "IMG_7.JPG", "1705000000", "2023-11/IMG_7.JPG",
                    "2024-01/IMG_7.JPG"}),
    [](const auto& param_info) { return param_info.param.label; });

TEST(ReplacedVersionName, CarriesTheTimeBeforeTheExtensionAndReadsBack) {
    EXPECT_EQ(replaced_version_name("IMG_7.JPG", noon_ish), "IMG_7.replaced-20261215T130501Z.JPG");
    EXPECT_EQ(replaced_version_name("IMG_7.JPG", noon_ish, 2), "IMG_7.replaced-20261215T130501Z-2.JPG");
    EXPECT_EQ(replaced_version_name("noext", noon_ish), "noext.replaced-20261215T130501Z");
    EXPECT_EQ(replaced_at_of("IMG_7.replaced-20261215T130501Z.JPG"), noon_ish);
    EXPECT_EQ(replaced_at_of("IMG_7.replaced-20261215T130501Z-2.JPG"), noon_ish);
    EXPECT_EQ(replaced_at_of("IMG_7.JPG"), std::nullopt);
    EXPECT_EQ(replaced_at_of("IMG_7.replaced-2026.JPG"), std::nullopt);
}

TEST(ReplacedVersionsExpiry, RemovesVersionsOlderThan30DaysAndTheirEmptyFolders) {
    testing::TempDir dir;
    const fs::path month = dir.path() / ".replaced" / "origin" / "2023-11";
    const fs::path other_month = dir.path() / ".replaced" / "compressed" / "2024-01";
    testing::write_file(month / replaced_version_name("old.JPG", noon_ish - 31 * day), "old");
    testing::write_file(month / replaced_version_name("edge.JPG", noon_ish - 30 * day), "edge");
    testing::write_file(month / replaced_version_name("new.JPG", noon_ish - day), "new");
    testing::write_file(month / "notes.txt", "not a version");
    testing::write_file(other_month / replaced_version_name("gone.JPG", noon_ish - 40 * day), "gone");
    EXPECT_EQ(count_replaced_versions(dir.path()), 4u);

    EXPECT_EQ(expire_replaced_versions(dir.path(), noon_ish), 2u);
    const auto left = testing::files_below(dir.path() / ".replaced");
    EXPECT_EQ(left.size(), 3u);
    EXPECT_TRUE(left.contains("origin/2023-11/" + replaced_version_name("edge.JPG", noon_ish - 30 * day)));
    EXPECT_TRUE(left.contains("origin/2023-11/notes.txt"));
    EXPECT_FALSE(fs::exists(other_month));
    EXPECT_FALSE(fs::exists(dir.path() / ".replaced" / "compressed"));
    EXPECT_EQ(count_replaced_versions(dir.path()), 2u);

    // A day later the edge case goes too.
    EXPECT_EQ(expire_replaced_versions(dir.path(), noon_ish + day), 1u);
}

// The versions area is no part of the library: a rebuild and the window's
// count see only the stored items.
TEST_F(ReplacedVersions, ScansOfTheLibraryIgnoreTheVersionsArea) {
    send_photo("1");
    send_photo("2");
    ASSERT_EQ(count_replaced_versions(folder()), 2u);
    const auto counted = catalogue::count_library(folder());
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->figures.items, 1u);
    EXPECT_EQ(counted->figures.total_bytes, std::string("image-2").size() + std::string("preview-2").size());

    fs::remove(catalogue::catalogue_path(folder()));
    ASSERT_TRUE(catalogue::rebuild_from_filesystem(catalogue::catalogue_path(folder()), folder()));
    const auto rows = testing::read_rows(catalogue::catalogue_path(folder()));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].image_path, "IMG_7.JPG");
}

// When an upload lacks room, kept versions replaced more than 7 days ago
// yield it: oldest first, only as many as needed, and none at all when they
// cannot make the room together.
TEST(KeptVersionsYield, OnlyOldVersionsYieldOldestFirstAndOnlyAsManyAsNeeded) {
    constexpr std::uint64_t mib = 1024 * 1024;
    // Listed out of order on purpose: the choice goes by when each was replaced.
    const std::vector<KeptVersion> kept = {
        {"v10d", noon_ish - 10 * day, 4 * mib},
        {"v40d", noon_ish - 40 * day, 1 * mib},  // older than the expiry; still only a version
        {"v3d", noon_ish - 3 * day, 50 * mib},
        {"v7d", noon_ish - 7 * day, 50 * mib},   // exactly 7 days: still protected
        {"v8d", noon_ish - 8 * day, 2 * mib},
        {"v20d", noon_ish - 20 * day, 3 * mib},
        {"v1h", noon_ish - 3600, 50 * mib},
        {"v50d-empty", noon_ish - 50 * day, 0},  // gives back nothing: never removed for it
    };
    struct Case {
        const char* what;
        std::uint64_t needed;
        std::optional<std::vector<std::string>> yielding;
    };
    const Case cases[] = {
        {"nothing needed", 0, std::vector<std::string>{}},
        {"one byte: the oldest alone", 1, std::vector<std::string>{"v40d"}},
        {"the oldest exactly", 1 * mib, std::vector<std::string>{"v40d"}},
        {"one byte more: the next oldest too", 1 * mib + 1, std::vector<std::string>{"v40d", "v20d"}},
        {"four of the five old ones", 9 * mib, std::vector<std::string>{"v40d", "v20d", "v10d", "v8d"}},
        {"all old ones, exactly", 10 * mib, std::vector<std::string>{"v40d", "v20d", "v10d", "v8d"}},
        {"more than the old ones hold: none", 10 * mib + 1, std::nullopt},
        {"young versions would hold it: none", 100 * mib, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto chosen = versions_to_yield(kept, c.needed, noon_ish);
        std::optional<std::vector<std::string>> names;
        if (chosen) {
            names.emplace();
            for (const auto& version : *chosen) names->push_back(version.path.string());
        }
        EXPECT_EQ(names, c.yielding) << c.what;
    }
    // What they hold: the old ones may yield; the next yields 7 days after
    // the oldest young version was replaced.
    const auto room = kept_room(kept, noon_ish);
    EXPECT_EQ(room.count, 8u);
    EXPECT_EQ(room.bytes, 160 * mib);
    EXPECT_EQ(room.yieldable_bytes, 10 * mib);
    EXPECT_EQ(room.next_yield_at, noon_ish);  // the version of exactly 7 days, this very second
    EXPECT_EQ(kept_room(kept, noon_ish + 1).yieldable_bytes, 60 * mib);
}

TEST(KeptVersionsYield, NothingYieldsWithinSevenDays) {
    const std::vector<KeptVersion> young = {
        {"a", noon_ish - 7 * day, 1}, {"b", noon_ish - 6 * day, 1}, {"c", noon_ish, 1}};
    EXPECT_EQ(versions_to_yield(young, 1, noon_ish), std::nullopt);
    EXPECT_EQ(kept_room(young, noon_ish).yieldable_bytes, 0u);
    EXPECT_EQ(kept_room(young, noon_ish).next_yield_at, noon_ish);
}

// On disk: the chosen versions go, with the folders they leave empty, each
// logged and counted; young versions, other files in the area, links and
// everything outside the area stay.
TEST(KeptVersionsYield, RemovesOnlyOldVersionsBelowTheAreaAndCountsThem) {
    testing::TempDir dir;
    const fs::path folder = dir.path();
    const fs::path area = folder / ".replaced";
    const std::string block(4096, 'k');
    const std::string current = "origin/2023-11/IMG_1.JPG";
    testing::write_file(folder / current, block);
    testing::write_file(folder / "staging" / "x61" / "img_IMG_1.JPG", block);
    const fs::path old_one = area / "origin" / "2023-10" / replaced_version_name("IMG_1.JPG", noon_ish - 20 * day);
    const fs::path older = area / "origin" / "2023-11" / replaced_version_name("IMG_1.JPG", noon_ish - 30 * day);
    const fs::path next = area / "origin" / "2023-11" / replaced_version_name("IMG_2.JPG", noon_ish - 9 * day);
    const fs::path young = area / "compressed" / "2023-11" / replaced_version_name("IMG_1.JPG", noon_ish - 2 * day);
    for (const auto& path : {old_one, older, next, young}) testing::write_file(path, block);
    testing::write_file(area / "origin" / "2023-11" / "notes.txt", block);
    // A link with a version's name, to a stored file: neither a candidate nor followed.
    fs::create_symlink(folder / current,
                       area / "origin" / "2023-11" / replaced_version_name("IMG_3.JPG", noon_ish - 60 * day));

    auto listed = list_replaced_versions(folder);
    ASSERT_EQ(listed.size(), 4u);
    const std::uint64_t each = listed.front().bytes;
    EXPECT_GE(each, block.size());

    testing::LogCapture log;
    YieldTally tally;
    const auto chosen = versions_to_yield(listed, each + 1, noon_ish);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(yield_versions(folder, *chosen, &tally), 2 * each);
    EXPECT_FALSE(fs::exists(older));
    EXPECT_FALSE(fs::exists(old_one));
    EXPECT_FALSE(fs::exists(area / "origin" / "2023-10"));  // left empty
    EXPECT_TRUE(fs::exists(next));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(area / "origin" / "2023-11" / "notes.txt"));
    EXPECT_EQ(testing::read_file(folder / current), block);
    EXPECT_EQ(testing::read_file(folder / "staging" / "x61" / "img_IMG_1.JPG"), block);
    EXPECT_EQ(tally.figures().yielded, 2u);
    EXPECT_EQ(log.count_containing("已让出保留的旧版本以腾出空间: "), 2u);
    EXPECT_EQ(log.count_containing("替换于 2026-11-15 13:05:01 UTC"), 1u);
}

// An upload that the versions that may yield cannot make room for is
// refused, and nothing yields for it, however old; the log and the tally
// say what holds the room.
TEST(KeptVersionsYield, AnUploadTheOldVersionsCannotMakeRoomForTakesNone) {
    testing::TempDir dir;
    const auto now = catalogue::now_unix_seconds();
    const fs::path old_one = dir.path() / ".replaced" / "origin" / "2023-11" /
                             replaced_version_name("IMG_1.JPG", now - 20 * day);
    testing::write_file(old_one, "old");
    testing::write_file(dir.path() / ".replaced" / "origin" / "2023-11" / replaced_version_name("IMG_1.JPG", now - day),
                        "young");
    testing::LogCapture log;
    YieldTally tally;
    std::mutex commit_lock;
    constexpr std::uint64_t huge = 1ULL << 60;  // more than any disk here
    EXPECT_FALSE(room_for_upload(dir.path(), huge, commit_lock, &tally));
    EXPECT_TRUE(fs::exists(old_one));
    EXPECT_EQ(tally.figures().yielded, 0u);
    EXPECT_TRUE(tally.figures().refused_at);
    EXPECT_EQ(log.count_containing("上传被拒：磁盘空间不足，需要 1152921504606846976 字节，可用 "), 1u);
    EXPECT_EQ(log.count_containing("空间被保留的旧版本占用：2 个旧版本共占 "), 1u);
    EXPECT_EQ(log.count_containing("，下一个可让出于 "), 1u);

    // A later upload that finds room clears the refusal.
    EXPECT_TRUE(room_for_upload(dir.path(), 0, commit_lock, &tally));
    EXPECT_FALSE(tally.figures().refused_at);
}

}  // namespace
}  // namespace vantrel::store

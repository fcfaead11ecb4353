// A re-sent item that replaces its stored files with other bytes cannot lose
// the earlier ones: they are kept in the versions area for 30 days, where no
// scan of the library looks.
#include "upload/replaced_versions.h"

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
#include "upload/staging.h"

namespace vantrel::upload {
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
    UploadContext context_ = UploadContext::make(dir_.path() / "backup");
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
    tidy_staging(folder());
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

}  // namespace
}  // namespace vantrel::upload

/*
 * Sends the parts of items through the upload handler one request at a time and checks what ends
 * up in staging, in the month folders and in the catalogue. A part is first staged with a row in
 * the staging table; when the parts its origin type calls for are present, the same request moves
 * them to origin and compressed, writes the files row and clears the staging. Many tests break one
 * step of that commit, through injected file errors, planted links or SQL triggers, and expect an
 * error reply, the earlier state back, and success when the part is sent again. The fixture shares
 * one backup folder, upload context and log capture among the uploads of a test, so log counts add
 * up within it.
 */
#include "store/committer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/storage.h"
#include "http_api/downloads.h"
#include "service/folder_preparation.h"
#include "common/errno_error.h"
#include "support/faulty_file_ops.h"
#include "support/log_capture.h"
#include "support/multipart_builder.h"
#include "support/planted_links.h"
#include "support/temp_dir.h"
#include "support/upload_driver.h"

namespace vantrel::store {
namespace {

namespace fs = std::filesystem;
using testing::ItemPart;

constexpr std::string_view server = "vantrel_lib::server";
// Just the start of the reply is fixed here, so the tests accept whatever follows the code; the
// error body below is compared whole.
constexpr std::string_view accepted_prefix = R"({"code":1,)";
constexpr std::string_view server_error_body = R"({"code":1006,"error":"Database update failed"})";

// One part of an item by its kind, as the phone app sends it.
ItemPart part_of(PartKind kind, std::string id, std::string filename, std::string content,
                 std::optional<std::string> origin_type, std::optional<std::string> file_date = "1700000000") {
    ItemPart part;
    part.id = std::move(id);
    // The type sets the preview apart from the originals, and media_type then tells picture from
    // video: a video is type 1 with media type 2. The default date 1700000000 is 14 November 2023
    // in UTC, which is why most tests look in 2023-11.
    part.type = kind == PartKind::Compressed ? "2" : "1";
    part.media_type = kind == PartKind::Video ? "2" : "1";
    part.origin_type = std::move(origin_type);
    part.file_date = std::move(file_date);
    part.filename = std::move(filename);
    part.content = std::move(content);
    if (kind == PartKind::Video) part.video_time = "3.5";
    return part;
}

// Returns -1 when the file can't be read, a value that fails both the exact comparisons and the
// "later than" check of the tests, so a missing file can't pass as a correctly dated one.
std::int64_t modified_seconds(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return -1;
    return info.st_mtim.tv_sec;
}

// Gives each test a fresh backup folder inside its own temporary directory. The folder is a
// subdirectory, which leaves room beside it for link targets and a second backup folder.
class Staging : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(catalogue::init_storage(folder())); }

    fs::path folder() const { return dir_.path() / "backup"; }
    // Sends one part as a complete request and returns the reply's body. The ops replace the file
    // operations for this request alone, so a test can stage parts normally and let just the
    // completing one fail.
    std::string upload(const ItemPart& part, const FileOps* ops = nullptr) {
        const auto body = testing::item_part_body(part);
        testing::SendOptions options;
        options.ops = ops;
        return testing::send_upload(context_, body.content_type(), body.body(), options).body;
    }
    // An empty map means that the item has no row, and a NULL column reads as "<null>". Reading a
    // column with at() from an empty map throws, which fails the test.
    std::map<std::string, std::string> row(const std::string& id) const {
        return testing::catalogue_row(folder(), "files", id);
    }
    std::map<std::string, std::string> staging_row(const std::string& id) const {
        return testing::catalogue_row(folder(), "staging", id);
    }
    std::string stored(std::string_view kind_dir, std::string_view subdir, std::string_view name) const {
        return testing::read_file(folder() / kind_dir / subdir / name);
    }
    // Opens its own connection, separate from those of the uploads, and closes it on return. A
    // failed ASSERT here leaves this helper but not the calling test, which runs on with the
    // failure recorded.
    void execute(const std::string& sql) const {
        auto connection = catalogue::open_conn(catalogue::catalogue_path(folder()));
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->execute_batch(sql));
    }

    // Must stay declared before context_, whose initializer reads its path. Members are destroyed
    // in reverse order, so the directory also outlives the context.
    testing::TempDir dir_;
    upload::UploadContext context_ = upload::UploadContext::make(dir_.path() / "backup");
    testing::LogCapture log_;
};

TEST_F(Staging, CommitsAPhotoWhenItsSecondPartArrives) {
    EXPECT_TRUE(upload(part_of(PartKind::Compressed, "p", "IMG_1.JPG", "small", "1")).starts_with(accepted_prefix));
    EXPECT_TRUE(row("p").empty());
    // The prefix keeps the parts apart while they share one staging folder: preview and picture
    // are both sent as IMG_1.JPG and wait as cmp_IMG_1.JPG and img_IMG_1.JPG. The commit drops it
    // again, since the two kinds go to different folders.
    EXPECT_EQ(staging_row("p").at("compressed_name"), "cmp_IMG_1.JPG");

    EXPECT_TRUE(upload(part_of(PartKind::Image, "p", "IMG_1.JPG", "full", "1")).starts_with(accepted_prefix));
    const auto committed = row("p");
    EXPECT_EQ(committed.at("origin_type"), "1");
    EXPECT_EQ(committed.at("image_path"), "IMG_1.JPG");
    EXPECT_EQ(committed.at("compressed"), "IMG_1.JPG");
    EXPECT_EQ(committed.at("video_path"), "<null>");
    // A photo has no video, which shows as NULL in the path but as -1 in the time.
    EXPECT_EQ(committed.at("video_time"), "-1");
    EXPECT_EQ(committed.at("file_date"), "1700000000");
    EXPECT_EQ(committed.at("subdir"), "2023-11");
    EXPECT_TRUE(staging_row("p").empty());
    EXPECT_EQ(stored("origin", "2023-11", "IMG_1.JPG"), "full");
    EXPECT_EQ(stored("compressed", "2023-11", "IMG_1.JPG"), "small");
    EXPECT_EQ(modified_seconds(folder() / "origin" / "2023-11" / "IMG_1.JPG"), 1700000000);
    // The item's own staging folder has to go as well, not just the files in it.
    EXPECT_TRUE(fs::is_empty(folder() / "staging"));
    EXPECT_TRUE(log_.has("INFO", server, "齐套落表完成: id=p, subdir=2023-11"));
    EXPECT_TRUE(log_.has("INFO", server, "文件时间设置完成: id=p, 成功=2, 失败=0"));
    EXPECT_TRUE(log_.has("DEBUG", server, "开始设置文件时间: id=p, file_date=1700000000 (1700000000), moved_files=2"));
}

TEST_F(Staging, CommitsAVideoItemAndALivePhotoOnlyWithAllPartsInAnyOrder) {
    std::array<PartKind, 3> order{PartKind::Compressed, PartKind::Image, PartKind::Video};
    // next_permutation visits every order only when it starts from the sorted one; it returns
    // false after the last, so three parts give 3! = 6 rounds.
    std::sort(order.begin(), order.end());
    int round = 0;
    do {
        const std::string id = "live-" + std::to_string(round++);
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Checked before each upload, so the last check sees two of the three parts staged and
            // still no row.
            EXPECT_TRUE(row(id).empty()) << id << " committed early";
            const std::string name = order[i] == PartKind::Video ? "L.MOV" : "L.HEIC";
            upload(part_of(order[i], id, name, id + std::string(tag_of(order[i])), "3"));
        }
        const auto committed = row(id);
        ASSERT_FALSE(committed.empty()) << id;
        EXPECT_EQ(committed.at("video_time"), "3.5");
        // Just the first letter is compared, because the six items share their file names and the
        // later ones are stored with a suffix.
        EXPECT_EQ(committed.at("video_path").substr(0, 1), "L");
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(round, 6);

    // Origin type 2 is complete with video and preview; no picture is awaited, and image_path
    // stays NULL.
    upload(part_of(PartKind::Video, "v", "clip.mp4", "video", "2"));
    EXPECT_TRUE(row("v").empty());
    upload(part_of(PartKind::Compressed, "v", "clip.jpg", "preview", "2"));
    EXPECT_EQ(row("v").at("video_path"), "clip.mp4");
    EXPECT_EQ(row("v").at("image_path"), "<null>");
}

TEST_F(Staging, TheOriginTypeOfTheLatestPartDecides) {
    upload(part_of(PartKind::Image, "m", "a.jpg", "i", std::nullopt));
    upload(part_of(PartKind::Compressed, "m", "a.jpg", "c", std::nullopt));
    EXPECT_TRUE(row("m").empty()) << "an item without origin type is never complete";
    // A part sent without an origin type is staged with -1, which matches no complete set, so both
    // parts keep waiting.
    EXPECT_EQ(staging_row("m").at("origin_type"), "-1");

    upload(part_of(PartKind::Image, "k", "b.jpg", "i", "3"));
    upload(part_of(PartKind::Compressed, "k", "b.jpg", "c", "3"));
    EXPECT_TRUE(row("k").empty());
    // With type 3 the item still lacked a video. This preview changes the type to 1, for which the
    // picture already staged and the preview are enough, so the same request commits it.
    upload(part_of(PartKind::Compressed, "k", "b.jpg", "c2", "1"));
    EXPECT_EQ(row("k").at("origin_type"), "1");
}

TEST_F(Staging, TheFileDateChoosesTheMonthAndTheFileTime) {
    // Without a date the month comes from the given clock time; this is the folder expected for
    // dates that are absent or can't be used.
    const auto now_month = catalogue::date_subdir(std::nullopt, catalogue::now_unix_seconds());
    // Each case sends the preview with first_date and then the picture with second_date.
    // 1709251200 is midnight UTC on 1 March 2024, so one second less belongs to 2024-02. A missing
    // or empty second date keeps the first, while "latest" shows a usable one replacing it. The
    // text is stored as sent, even "+1700000000" or "abc", whatever month it leads to.
    const struct {
        std::string id;
        std::optional<std::string> first_date;
        std::optional<std::string> second_date;
        std::string subdir;
        std::int64_t mtime;  // -1: left as it was (now)
        std::string stored_date;
    } cases[] = {
        {"march", "1709251200", std::nullopt, "2024-03", 1709251200, "1709251200"},
        {"february", "1709251199", "", "2024-02", 1709251199, "1709251199"},
        {"plus", "+1700000000", std::nullopt, "2023-11", 1700000000, "+1700000000"},
        {"latest", "1", "1709251200", "2024-03", 1709251200, "1709251200"},
        {"letters", "abc", std::nullopt, now_month, -1, "abc"},
        {"negative", "-5", std::nullopt, now_month, -1, "-5"},
        {"absent", std::nullopt, std::nullopt, now_month, -1, "<null>"},
    };
    for (const auto& c : cases) {
        upload(part_of(PartKind::Compressed, c.id, c.id + ".jpg", "c", "1", c.first_date));
        upload(part_of(PartKind::Image, c.id, c.id + ".jpg", "i", "1", c.second_date));
        const auto committed = row(c.id);
        ASSERT_FALSE(committed.empty()) << c.id;
        EXPECT_EQ(committed.at("subdir"), c.subdir) << c.id;
        EXPECT_EQ(committed.at("file_date"), c.stored_date) << c.id;
        const auto mtime = modified_seconds(folder() / "origin" / c.subdir / (c.id + ".jpg"));
        if (c.mtime >= 0) {
            EXPECT_EQ(mtime, c.mtime) << c.id;
        } else {
            // An unusable date leaves the file with the time of its writing, which lies after the
            // 1700000000 used as a bound here.
            EXPECT_GT(mtime, 1'700'000'000) << c.id;
        }
    }
    EXPECT_TRUE(log_.has("DEBUG", server, "file_date 解析失败，跳过设置文件时间: id=letters, file_date=abc"));
    EXPECT_TRUE(log_.has("DEBUG", server, "无 file_date，跳过设置文件时间: id=absent"));
}

TEST_F(Staging, ARecommitReplacesTheRowAndKeepsCreatedAt) {
    upload(part_of(PartKind::Compressed, "r", "r.jpg", "c1", "1"));
    upload(part_of(PartKind::Image, "r", "r.jpg", "i1", "1"));
    // Moves both times far back, so that a kept value and a rewritten one can be told apart
    // although the two commits follow each other at once.
    execute("UPDATE files SET created_at = '2001-01-01 00:00:00', updated_at = '2001-01-01 00:00:00'");
    // The first commit cleared the staging row, so the item collects its parts anew: this preview
    // waits, and the stored pair is replaced when the picture arrives.
    upload(part_of(PartKind::Compressed, "r", "r.jpg", "c2", "1"));
    upload(part_of(PartKind::Image, "r", "r.jpg", "i2", "1"));
    const auto committed = row("r");
    EXPECT_EQ(committed.at("created_at"), "2001-01-01 00:00:00");
    EXPECT_NE(committed.at("updated_at"), "2001-01-01 00:00:00");
    EXPECT_EQ(committed.at("image_path"), "r.jpg") << "its own file is replaced, not renamed";
    EXPECT_EQ(stored("origin", "2023-11", "r.jpg"), "i2");
    EXPECT_EQ(stored("compressed", "2023-11", "r.jpg"), "c2");
    // The earlier files are kept in the versions area, nothing else remains.
    EXPECT_EQ(testing::files_below(folder()).size(), 4u);
    // Two of the four files are the current picture and preview, the other two the ones they
    // replaced.
    EXPECT_EQ(testing::files_below(folder() / ".replaced").size(), 2u);
}

// Cameras reuse names: items of two months sent under one name are stored
// under two names, so that a download by name finds each item's own bytes.
TEST_F(Staging, TheSameNameInTwoMonthsGetsASuffixSoEachDownloadFindsItsItem) {
    // Both pictures are staged before either item commits. They don't clash there, as each id has
    // its own staging folder; the name is settled at commit, where a comes first and keeps it. The
    // items belong to 2023-11 and 2024-03, so no file is in b's way on disk, only a's claim in the
    // catalogue.
    upload(part_of(PartKind::Image, "a", "IMG_0001.JPG", "a-full", "1"));
    upload(part_of(PartKind::Image, "b", "IMG_0001.JPG", "b-full", "1", "1709251200"));
    upload(part_of(PartKind::Compressed, "a", "IMG_0001.JPG", "a-small", "1"));
    upload(part_of(PartKind::Compressed, "b", "IMG_0001.JPG", "b-small", "1", "1709251200"));
    EXPECT_EQ(row("a").at("image_path"), "IMG_0001.JPG");
    EXPECT_EQ(row("a").at("compressed"), "IMG_0001.JPG");
    EXPECT_EQ(row("b").at("image_path"), "IMG_0001_2.JPG");
    EXPECT_EQ(row("b").at("compressed"), "IMG_0001_2.JPG");
    const auto catalogue = catalogue::catalogue_path(folder());
    const std::pair<std::string, std::string> expected[] = {
        {"IMG_0001.JPG", "a"}, {"IMG_0001_2.JPG", "b"}};
    for (const auto& [name, id] : expected) {
        // Where a download looks: the month folder that the catalogue gives for the name.
        const auto subdir = http_api::lookup_subdir(catalogue, name);
        ASSERT_TRUE(subdir) << name;
        EXPECT_EQ(stored("origin", *subdir, name), id + "-full");
        EXPECT_EQ(stored("compressed", *subdir, name), id + "-small");
    }
    // A preview name of another item counts too: downloads of either kind
    // look the name up in every column.
    upload(part_of(PartKind::Image, "c", "IMG_0001_2.JPG", "c-full", "1", "1709251200"));
    upload(part_of(PartKind::Compressed, "c", "IMG_0001_2.JPG", "c-small", "1", "1709251200"));
    // The name asked for already belongs to b, so the suffix is added to it as sent, before the
    // extension: IMG_0001_2 becomes IMG_0001_2_2 and isn't counted up to IMG_0001_3.
    EXPECT_EQ(row("c").at("image_path"), "IMG_0001_2_2.JPG");
}

// Another item's file in the same month folder is never replaced.
TEST_F(Staging, AFinalNameTakenByAnotherItemGetsASuffixOnEveryPart) {
    // The three items send identical names for their parts and differ in content. One number is
    // chosen for the whole item, so its picture, video and preview can still be matched by name.
    for (const std::string id : {"first", "second", "third"}) {
        upload(part_of(PartKind::Image, id, "IMG_0001.HEIC", id + "-image", "3"));
        upload(part_of(PartKind::Video, id, "IMG_0001.MOV", id + "-video", "3"));
        upload(part_of(PartKind::Compressed, id, "IMG_0001.JPG", id + "-preview", "3"));
    }
    EXPECT_EQ(stored("origin", "2023-11", "IMG_0001.HEIC"), "first-image");
    EXPECT_EQ(stored("origin", "2023-11", "IMG_0001_2.HEIC"), "second-image");
    EXPECT_EQ(stored("origin", "2023-11", "IMG_0001_2.MOV"), "second-video");
    EXPECT_EQ(stored("compressed", "2023-11", "IMG_0001_2.JPG"), "second-preview");
    EXPECT_EQ(stored("origin", "2023-11", "IMG_0001_3.MOV"), "third-video");
    const auto second = row("second");
    EXPECT_EQ(second.at("image_path"), "IMG_0001_2.HEIC");
    EXPECT_EQ(second.at("video_path"), "IMG_0001_2.MOV");
    EXPECT_EQ(second.at("compressed"), "IMG_0001_2.JPG");

    // A name that another row claims is taken even when its file is gone.
    fs::remove(folder() / "origin" / "2023-11" / "IMG_0001.HEIC");
    upload(part_of(PartKind::Image, "fourth", "IMG_0001.HEIC", "fourth-image", "1"));
    upload(part_of(PartKind::Compressed, "fourth", "IMG_0001.JPG", "fourth-preview", "1"));
    // The numbers 2 and 3 belong to the second and third items, and the plain name is still
    // claimed by the row of the first, which leaves 4.
    EXPECT_EQ(row("fourth").at("image_path"), "IMG_0001_4.HEIC");
}

TEST_F(Staging, APictureAndVideoSentUnderOneNameAreNotCommittedOverEachOther) {
    upload(part_of(PartKind::Image, "same", "IMG_7.MOV", "picture", "3"));
    upload(part_of(PartKind::Compressed, "same", "IMG_7.JPG", "preview", "3"));
    // Picture and video both go to the origin folder of the month, so equal names would give them
    // one target; the preview goes to compressed and can't collide. The clash shows when the last
    // part makes the item complete, and the commit is refused before the first move.
    const std::string reply = upload(part_of(PartKind::Video, "same", "IMG_7.MOV", "video", "3"));
    EXPECT_EQ(reply, R"({"code":1006,"error":"Database update failed"})");
    EXPECT_TRUE(row("same").empty());
    EXPECT_FALSE(fs::exists(folder() / "origin" / "2023-11" / "IMG_7.MOV")) << "nothing was moved";
    EXPECT_EQ(log_.count_containing("暂存/落表失败: id=same: "), 1u);
}

TEST_F(Staging, AMissingStagedPartMovesNothing) {
    upload(part_of(PartKind::Compressed, "s", "s.jpg", "preview", "1"));
    // Removes the file but leaves the staging row that names it. The picture therefore seems to
    // complete the item, and the commit finds the gap when it comes to move the files.
    fs::remove(item_staging_dir(folder() / "staging", "s") / "cmp_s.jpg");
    EXPECT_EQ(upload(part_of(PartKind::Image, "s", "s.jpg", "image", "1")), server_error_body)
        << "the item is not stored, so the upload that completed it is not acknowledged";
    EXPECT_TRUE(log_.has("WARN", server, "齐套移动文件失败，已回滚，等待重传: id=s"));
    EXPECT_TRUE(row("s").empty());
    EXPECT_TRUE(testing::files_below(folder() / "origin").empty());
    // The picture from the refused request stays staged, so sending just the preview again is
    // enough.
    EXPECT_EQ(testing::read_file(item_staging_dir(folder() / "staging", "s") / "img_s.jpg"), "image");
    // Sending the missing part again completes the item.
    upload(part_of(PartKind::Compressed, "s", "s.jpg", "preview", "1"));
    EXPECT_EQ(row("s").at("image_path"), "s.jpg");
    EXPECT_EQ(stored("origin", "2023-11", "s.jpg"), "image");
}

using testing::FaultyFileOps;
using Call = FaultyFileOps::Call;

// A full disk or a failing move must never be acknowledged: the phone would
// delete its copy of an item that is not stored. The part is sent again and
// the commit retried.
TEST_F(Staging, ACompleteItemThatCannotBeCommittedIsNotAcknowledged) {
    // Each case makes a different step of the commit fail, from preparing the month folder to
    // syncing after the moves, so the rollback has more or less to undo.
    struct Case {
        std::string name;
        FaultyFileOps ops;
    };
    std::vector<Case> cases(4);
    cases[0].name = "month folder";
    cases[0].ops.fail(Call::make_directories, ENOSPC, "/origin/");
    cases[1].name = "journal";
    cases[1].ops.fail(Call::create, ENOSPC, "/commit");
    cases[2].name = "second move";
    // The final 1 lets one matching move through before failing, so a file is already in origin
    // and has to be taken back.
    cases[2].ops.fail(Call::move, EIO, "/origin/", 1);
    cases[3].name = "sync";
    cases[3].ops.fail(Call::sync_directory, EIO, "/origin");
    // Must be a reference: the index is computed from the element's address, and a copy would not
    // lie inside the vector.
    for (auto& c : cases) {
        const std::string id = "item-" + std::to_string(&c - cases.data());
        upload(part_of(PartKind::Image, id, id + ".heic", "image", "3"));
        upload(part_of(PartKind::Video, id, id + ".mov", "video", "3"));
        const std::string reply = upload(part_of(PartKind::Compressed, id, id + ".jpg", "preview", "3"), &c.ops);
        EXPECT_EQ(reply, server_error_body) << c.name;
        EXPECT_TRUE(row(id).empty()) << c.name;
        EXPECT_TRUE(testing::files_below(folder() / "origin").empty()) << c.name;
        EXPECT_TRUE(testing::files_below(folder() / "compressed").empty()) << c.name;
        // Three files are the three parts, including the one whose upload was refused. A journal
        // left in the folder would make it four.
        EXPECT_EQ(testing::files_below(item_staging_dir(folder() / "staging", id)).size(), 3u) << c.name;
        EXPECT_EQ(log_.count_containing("暂存/落表失败: id=" + id + ": "), 1u) << c.name;

        // Sent again with nothing failing, the part completes the item.
        EXPECT_TRUE(upload(part_of(PartKind::Compressed, id, id + ".jpg", "preview", "3")).starts_with(accepted_prefix))
            << c.name;
        EXPECT_EQ(stored("origin", "2023-11", id + ".mov"), "video") << c.name;
        EXPECT_EQ(stored("compressed", "2023-11", id + ".jpg"), "preview") << c.name;
        // The next round expects origin and compressed to hold no files after its failure, so what
        // this round stored has to go. The rows stay, but every item has names of its own, so no
        // suffix results.
        fs::remove_all(folder() / "origin" / "2023-11");
        fs::remove_all(folder() / "compressed" / "2023-11");
    }
}

// A month folder that is a symbolic link, wherever it points, is never
// written through: the commit is refused, the parts wait in staging, and
// once the folder is a real one again the next part completes the item.
TEST_F(Staging, AMonthFolderThatIsALinkRefusesTheCommitAndKeepsThePartsWaiting) {
    struct Case {
        std::string name;
        std::string link;    // relative to the backup folder
        std::string target;  // relative to the link's folder, or absolute
    };
    const fs::path outside = dir_.path() / "outside";
    // The last target is relative and resolves from the origin folder, so it leads to albums
    // inside the backup folder: a link that stays within the backup is refused too.
    const std::vector<Case> cases = {
        {"origin month outside", "origin/2023-11", outside.string()},
        {"preview month outside", "compressed/2023-11", outside.string()},
        {"origin month inside", "origin/2023-11", "../albums"},
    };
    // The targets have to exist. With a dangling link the commit could fail for the missing
    // folder, and the empty checks below would prove nothing.
    fs::create_directories(outside);
    fs::create_directories(folder() / "albums");
    for (const auto& c : cases) {
        const std::string id = "linked-" + std::to_string(&c - cases.data());
        fs::create_symlink(c.target, folder() / c.link);
        upload(part_of(PartKind::Image, id, id + ".JPG", "image", "1"));
        const std::string reply = upload(part_of(PartKind::Compressed, id, id + ".JPG", "preview", "1"));
        EXPECT_EQ(reply, server_error_body) << c.name;
        EXPECT_TRUE(row(id).empty()) << c.name;
        EXPECT_TRUE(fs::is_empty(outside)) << c.name;
        EXPECT_TRUE(fs::is_empty(folder() / "albums")) << c.name;
        EXPECT_EQ(testing::files_below(item_staging_dir(folder() / "staging", id)).size(), 2u) << c.name;
        EXPECT_EQ(staging_row(id).at("compressed_name"), "cmp_" + id + ".JPG") << c.name;
        EXPECT_EQ(log_.count_containing("暂存/落表失败: id=" + id + ": "), 1u) << c.name;
        // The log is kept across the rounds and each refusal adds one message: 1 after the first
        // case, 3 after the third.
        EXPECT_EQ(log_.count_containing("is a symbolic link"), static_cast<std::size_t>(&c - cases.data()) + 1) << c.name;
        EXPECT_EQ(log_.count_containing(testing::link_warning(folder() / c.link, c.target)), 1u) << c.name;
        EXPECT_TRUE(fs::is_symlink(folder() / c.link)) << c.name;

        // Removes the link itself, not the folder it points to.
        fs::remove(folder() / c.link);
        EXPECT_TRUE(upload(part_of(PartKind::Compressed, id, id + ".JPG", "preview", "1")).starts_with(accepted_prefix))
            << c.name;
        EXPECT_EQ(stored("origin", "2023-11", id + ".JPG"), "image") << c.name;
        // The real month folders made by the successful commit would stand where the next round
        // creates its link.
        fs::remove_all(folder() / "origin" / "2023-11");
        fs::remove_all(folder() / "compressed" / "2023-11");
    }
}

// A journal left by an earlier commit that could not be settled tells the
// next start what to finish or undo: a new commit of the item must not write
// over it, and waits for that start.
TEST_F(Staging, ACommitNeverWritesOverTheJournalOfAnUnsettledOne) {
    upload(part_of(PartKind::Image, "u", "u.heic", "image", "1"));
    // The journal lies in the item's staging folder under the name "commit", beside the prefixed
    // parts.
    const fs::path journal = item_staging_dir(folder() / "staging", "u") / "commit";
    testing::write_file(journal, "journal of an unsettled commit");
    EXPECT_EQ(upload(part_of(PartKind::Compressed, "u", "u.jpg", "preview", "1")), server_error_body);
    // The exact bytes matter, since the next start reads them to decide what to do.
    EXPECT_EQ(testing::read_file(journal), "journal of an unsettled commit");
    EXPECT_TRUE(row("u").empty());
    EXPECT_TRUE(testing::files_below(folder() / "origin").empty());

    // The next start settles it; the part sent again then stores the item.
    ASSERT_TRUE(service::prepare_folder(folder()).ok());
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(upload(part_of(PartKind::Compressed, "u", "u.jpg", "preview", "1")).starts_with(accepted_prefix));
    EXPECT_EQ(stored("origin", "2023-11", "u.heic"), "image");
    EXPECT_EQ(stored("compressed", "2023-11", "u.jpg"), "preview");
}

TEST_F(Staging, AFailedRecommitKeepsTheStoredBackup) {
    // Round 1 stores the item completely. Round 2 leaves out the preview, so that new picture and
    // video wait and the test can send the completing part with the failures it wants.
    for (const std::string round : {"1", "2"}) {
        upload(part_of(PartKind::Image, "b", "b.heic", "image-" + round, "3"));
        upload(part_of(PartKind::Video, "b", "b.mov", "video-" + round, "3"));
        if (round == "1") upload(part_of(PartKind::Compressed, "b", "b.jpg", "preview-" + round, "3"));
    }
    const auto before = testing::files_below(folder() / "origin");
    const auto row_before = row("b");

    FaultyFileOps move_fails;
    move_fails.fail(Call::move, EIO, "/origin/", 1);  // the image is moved, the video is not
    EXPECT_EQ(upload(part_of(PartKind::Compressed, "b", "b.jpg", "preview-2", "3"), &move_fails), server_error_body);
    EXPECT_TRUE(log_.has("WARN", server, "齐套移动文件失败，已回滚，等待重传: id=b"));
    // The moved picture had already displaced the stored one, so undoing the commit means putting
    // the earlier file back as well as returning the new one to staging.
    EXPECT_EQ(testing::files_below(folder() / "origin"), before);
    EXPECT_EQ(stored("compressed", "2023-11", "b.jpg"), "preview-1");
    EXPECT_EQ(row("b"), row_before);

    FaultyFileOps sync_fails;
    // Fails later than the first case, at the sync of the folders, and must leave the same state
    // behind.
    sync_fails.fail(Call::sync_directory, EIO, "/origin");
    const auto reply = upload(part_of(PartKind::Compressed, "b", "b.jpg", "preview-2", "3"), &sync_fails);
    EXPECT_EQ(reply, R"({"code":1006,"error":"Database update failed"})");
    EXPECT_EQ(testing::files_below(folder() / "origin"), before);
    EXPECT_EQ(stored("compressed", "2023-11", "b.jpg"), "preview-1");
    EXPECT_EQ(row("b"), row_before);

    // With nothing failing the waiting parts commit.
    upload(part_of(PartKind::Compressed, "b", "b.jpg", "preview-2", "3"));
    // The picture and video of round 2 were sent once and have outlived both failed commits in
    // staging.
    EXPECT_EQ(stored("origin", "2023-11", "b.heic"), "image-2");
    EXPECT_EQ(stored("origin", "2023-11", "b.mov"), "video-2");
    EXPECT_EQ(stored("compressed", "2023-11", "b.jpg"), "preview-2");
}

// Compares whole paths, so a sync of origin/2023-11 doesn't count as one of origin. The parent
// needs its own sync because the entry of a new folder is stored in the parent.
bool synced(const FaultyFileOps& ops, const fs::path& folder) {
    const auto synced_folders = ops.paths_of(Call::sync_directory);
    return std::find(synced_folders.begin(), synced_folders.end(), folder) != synced_folders.end();
}

TEST_F(Staging, AMonthFolderMadeByACommitIsMadeDurableWithItsParent) {
    FaultyFileOps first;
    upload(part_of(PartKind::Image, "m1", "m1.jpg", "image", "1"), &first);
    upload(part_of(PartKind::Compressed, "m1", "m1.jpg", "preview", "1"), &first);
    EXPECT_TRUE(synced(first, folder() / "origin")) << "the entry of the new origin/2023-11 is synced";
    EXPECT_TRUE(synced(first, folder() / "compressed"));
    EXPECT_TRUE(synced(first, folder() / "origin" / "2023-11"));

    // A fresh recorder, so that the syncs made for the first item aren't counted for the second.
    FaultyFileOps second;
    upload(part_of(PartKind::Image, "m2", "m2.jpg", "image", "1"), &second);
    upload(part_of(PartKind::Compressed, "m2", "m2.jpg", "preview", "1"), &second);
    EXPECT_FALSE(synced(second, folder() / "origin")) << "an existing month folder needs no sync of its parent";
    EXPECT_TRUE(synced(second, folder() / "origin" / "2023-11"));
}

TEST_F(Staging, AFailedCatalogueWriteWritesNothingAndPutsTheFilesBack) {
    upload(part_of(PartKind::Image, "c", "c.jpg", "image", "1"));
    // The trigger refuses inserts into files alone. The staging table stays writable, so the
    // preview is staged as usual and the failure hits the commit's catalogue write.
    execute("CREATE TRIGGER refuse BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto reply = upload(part_of(PartKind::Compressed, "c", "c.jpg", "preview", "1"));
    EXPECT_EQ(reply, R"({"code":1006,"error":"Database update failed"})");
    EXPECT_TRUE(row("c").empty());
    EXPECT_FALSE(staging_row("c").empty()) << "the staging row stays with the catalogue row unwritten";
    EXPECT_TRUE(testing::files_below(folder() / "origin").empty());
    execute("DROP TRIGGER refuse");
    upload(part_of(PartKind::Compressed, "c", "c.jpg", "preview", "1"));
    EXPECT_EQ(stored("origin", "2023-11", "c.jpg"), "image");
}

// Eight phones send items whose files share their names; every stored file
// holds its own item's bytes.
TEST_F(Staging, ConcurrentUploadsOfSameNamedItemsKeepEveryItemsBytes) {
    constexpr int clients = 8;
    constexpr int items_per_client = 6;
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([this, client] {
            for (int item = 0; item < items_per_client; ++item) {
                const std::string id = "c" + std::to_string(client) + "-" + std::to_string(item);
                // Two names for 48 items: each is wanted by 24 of them, often at the same moment,
                // so choosing a free name and taking it must not be interleaved between uploads.
                const std::string name = "IMG_000" + std::to_string(item % 2);
                upload(part_of(PartKind::Compressed, id, name + ".JPG", id + "-preview", "1"));
                upload(part_of(PartKind::Image, id, name + ".HEIC", id + "-image", "1"));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int client = 0; client < clients; ++client) {
        for (int item = 0; item < items_per_client; ++item) {
            const std::string id = "c" + std::to_string(client) + "-" + std::to_string(item);
            const auto committed = row(id);
            ASSERT_FALSE(committed.empty()) << id;
            // The name is read from the row, because which suffix an item gets depends on the
            // order in which the threads commit.
            EXPECT_EQ(stored("origin", committed.at("subdir"), committed.at("image_path")), id + "-image");
            EXPECT_EQ(stored("compressed", committed.at("subdir"), committed.at("compressed")), id + "-preview");
        }
    }
    // 8 clients with 6 items of 2 files each make 96. More would mean files left in staging or in
    // the versions area, fewer that one item overwrote another.
    EXPECT_EQ(testing::files_below(folder()).size(), 2u * clients * items_per_client);
    EXPECT_TRUE(testing::temp_files_in(folder()).empty());
}

// A folder chosen while an upload is under way takes effect at the next
// request: the upload stages and commits its item in the folder it began in.
TEST_F(Staging, AnUploadKeepsTheFolderItBeganIn) {
    upload(part_of(PartKind::Compressed, "f", "f.jpg", "preview", "1"));
    const fs::path other = dir_.path() / "other";
    // The other folder is fully set up, so a part sent there by mistake would be stored and show
    // up below instead of failing.
    ASSERT_TRUE(catalogue::init_storage(other));

    const auto body = testing::item_part_body(part_of(PartKind::Image, "f", "f.jpg", "image", "1"));
    testing::SendOptions options;
    // The hook runs while the request is still open, so the folder changes after the upload has
    // begun and before it stages and commits.
    options.before_finish = [&] { context_.app.folder_handle->set(other); };
    const auto reply = testing::send_upload(context_, body.content_type(), body.body(), options).body;
    EXPECT_TRUE(reply.starts_with(accepted_prefix)) << reply;
    // row() and stored() look in the fixture's own folder, whatever the handle now points to.
    EXPECT_EQ(row("f").at("image_path"), "f.jpg");
    EXPECT_EQ(stored("origin", "2023-11", "f.jpg"), "image");
    EXPECT_TRUE(testing::files_below(other).empty());
    EXPECT_TRUE(testing::catalogue_row(other, "staging", "f").empty());
}

// A phone may close the connection, or the computer restart, between the
// parts of an item: the parts it was told are stored still count.
TEST_F(Staging, AnItemWhosePartsStraddleARestartIsCommitted) {
    EXPECT_TRUE(upload(part_of(PartKind::Image, "r", "r.heic", "image", "3")).starts_with(accepted_prefix));
    EXPECT_TRUE(upload(part_of(PartKind::Video, "r", "r.mov", "video", "3")).starts_with(accepted_prefix));
    // Stands in for the restart: the preparation must keep a staging folder whose row still waits
    // for parts.
    ASSERT_TRUE(service::prepare_folder(folder()));
    EXPECT_TRUE(upload(part_of(PartKind::Compressed, "r", "r.jpg", "preview", "3")).starts_with(accepted_prefix));
    EXPECT_EQ(stored("origin", "2023-11", "r.heic"), "image");
    EXPECT_EQ(stored("origin", "2023-11", "r.mov"), "video");
    EXPECT_EQ(stored("compressed", "2023-11", "r.jpg"), "preview");
}

// Closing an upload's connection must not checkpoint and delete the WAL each
// time: an idle connection keeps it alive while uploads run.
TEST_F(Staging, KeepsTheCatalogueWalBetweenUploads) {
    upload(part_of(PartKind::Compressed, "w", "w.jpg", "c", "1"));
    upload(part_of(PartKind::Image, "w", "w.jpg", "i", "1"));
    EXPECT_FALSE(row("w").empty());
    // SQLite removes the WAL when the last connection closes. The file still being there after
    // both uploads, and after row() opened and closed a connection of its own, shows that another
    // one is held open.
    EXPECT_TRUE(fs::exists(folder() / "uploads.db-wal"));
}

TEST(ItemStagingDir, GivesEveryIdItsOwnSafeName) {
    const fs::path staging = "/s";
    // The name is an x followed by the bytes of the id in hex: A is 41, the slash 2f and each dot
    // 2e. No separator or dot from the id reaches the path, so it can't lead out of staging.
    EXPECT_EQ(item_staging_dir(staging, "A/.."), "/s/x412f2e2e");
    EXPECT_NE(item_staging_dir(staging, "a"), item_staging_dir(staging, "b"));
    // In hex this id would need 1001 characters, beyond the 255 bytes that common file systems
    // allow for a name, so long ids get a short name of fixed form instead.
    const std::string long_id(500, 'z');
    const auto hashed = item_staging_dir(staging, long_id).filename().string();
    EXPECT_EQ(hashed.size(), 33u);
    // The two ids share their first 500 characters, so a name made by cutting the id short would
    // be the same for both.
    EXPECT_NE(hashed, item_staging_dir(staging, long_id + "y").filename().string());
}

}  // namespace
}  // namespace vantrel::store

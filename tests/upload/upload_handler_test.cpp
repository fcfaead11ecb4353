/*
 * Sends multipart bodies through the upload route into a temporary backup folder and checks what
 * comes out: the reply, the log line, the files left on disk, the catalogue rows and the events.
 * Most tests build a body from an ItemPart or a MultipartBuilder and hand it to the fixture's
 * send(), whose options inject failing file operations, a broken-off end or a piece size. Tests
 * about refusals before the body, or about an upload still in flight, call begin_upload and work
 * with the reply or consumer it returns. A lone part stays in staging while its item waits for the
 * others, so many tests send just one and look at the staged file; the commit tests send an
 * original and then its preview.
 */
#include "upload/upload_handler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/database.h"
#include "catalogue/layout.h"
#include "catalogue/storage.h"
#include "common/errno_error.h"
#include "support/faulty_file_ops.h"
#include "support/log_capture.h"
#include "support/multipart_builder.h"
#include "support/temp_dir.h"
#include "support/upload_driver.h"
#include "store/committer.h"
#include "store/storage_check.h"
#include "store/sweep.h"

namespace vantrel::upload {
namespace {

namespace fs = std::filesystem;
using namespace store;
using testing::ItemPart;
using testing::MultipartBuilder;

// The log target, passed on its own to has(); searches with count_containing() spell it out inside
// the "[ERROR][vantrel_lib::server]" prefix instead.
constexpr std::string_view server = "vantrel_lib::server";
// Server-side failures at quite different steps share this one body, so a test that expects it
// also checks the log line or the event to tell which step failed.
constexpr std::string_view server_error_body = R"({"code":1006,"error":"Database update failed"})";

// Type "2" makes the part a preview, staged as PartKind::Compressed. The other fields keep the
// ItemPart defaults: Id item-1, name IMG_0001.JPG, content "image bytes". Sent alone it is not
// committed, so its staged file can still be read afterwards.
ItemPart preview() {
    ItemPart part;
    part.type = "2";
    return part;
}

// Keeps the default type, so this is the original of item-1; followed by preview() it completes
// the item and triggers a commit.
ItemPart with_content(std::string content) {
    ItemPart part;
    part.content = std::move(content);
    return part;
}

// The text is what the consumer is told as the reason the body ended early; it turns up in the log
// after "读取上传文件失败: ".
testing::SendOptions broken_off(std::string error) {
    testing::SendOptions options;
    options.end_error = std::move(error);
    return options;
}

// Stores just the address of ops, so the object has to outlive the send.
testing::SendOptions with_ops(const FileOps& ops) {
    testing::SendOptions options;
    options.ops = &ops;
    return options;
}

// Gives each test its own backup folder, upload context and log capture, so byte counters, staged
// parts and log counts start from nothing.
class UploadHandler : public ::testing::Test {
protected:
    // Runs after the members are built, so context_ already exists when the storage is set up. The
    // ASSERT keeps a test body from running on a folder without a catalogue.
    void SetUp() override { ASSERT_TRUE(catalogue::init_storage(folder())); }

    fs::path folder() const { return dir_.path() / "backup"; }
    // Sends the complete body with its closing boundary; tests that need a cut body call
    // testing::send_upload with their own string.
    http_api::FixedReply send(const MultipartBuilder& builder, testing::SendOptions options = {}) {
        return testing::send_upload(context_, builder.content_type(), builder.body(), options);
    }
    // Finds the file through the same item_staging_dir and staged_name functions as the library,
    // so it checks contents and not the layout. The literal "cmp_" name is pinned in
    // AStartKeepsTheWaitingPartsAndRemovesTheRest.
    std::string staged_file(const std::string& id, PartKind kind, const std::string& clean) const {
        return testing::read_file(item_staging_dir(folder() / "staging", id) / staged_name(kind, clean));
    }

    // Declared first because context_ is initialised from its path; as members are destroyed in
    // reverse order, the folder also outlives the context and the log capture.
    testing::TempDir dir_;
    // Has to stand before context_, whose initialiser copies this pointer into the callback. Both
    // then share one tally, which lets a test read the figures that a commit changed.
    std::shared_ptr<catalogue::LibraryTally> library_ = std::make_shared<catalogue::LibraryTally>();
    // The callback passes a committed item on to the tally. std::get takes it for granted that the
    // event is an ItemCommitted and throws for another kind, so a new kind of event needs a check
    // here.
    UploadContext context_ = UploadContext::make(dir_.path() / "backup", [library = library_](const auto& event) {
        const auto& committed = std::get<store::ItemCommitted>(event);
        library->record(committed.folder, committed.item);
    });
    testing::LogCapture log_;
};

using testing::FaultyFileOps;
using Call = FaultyFileOps::Call;

TEST_F(UploadHandler, AcceptsAPartAndStagesItUnderItsCleanName) {
    ItemPart part;
    part.type = "2";
    part.media_type = "9";  // not looked at for a preview
    // The directory part is dropped and the space becomes an underscore, giving IMG_1.JPG. The
    // reply, the staged path and the log must all use this stored name, not the one sent.
    part.filename = "../x/IMG 1.JPG";
    part.content = std::string(5000, 'p');
    const auto reply = send(testing::item_part_body(part));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, R"({"code":1,"filename":"IMG_1.JPG","message":"File uploaded successfully"})");
    EXPECT_EQ(staged_file("item-1", PartKind::Compressed, "IMG_1.JPG"), part.content);
    // Counts the file's content alone: 5000 bytes, without the text fields and the multipart
    // framing.
    EXPECT_EQ(context_.bytes_uploaded->load(), 5000u);
    EXPECT_TRUE(testing::temp_files_in(folder()).empty());
    EXPECT_TRUE(log_.has("DEBUG", server, "收到上传 part: id=item-1, part=cmp, filename=IMG_1.JPG"));
    EXPECT_TRUE(log_.has("DEBUG", server, "暂存未齐套，等待其余 part: id=item-1"));
}

// The plain filename as a browser or an HTTP library sends it: a quote and
// line breaks come as %22, %0D and %0A, which the name rule then sees as the
// characters they stand for. The reply names the file as it is stored.
TEST_F(UploadHandler, ReadsAPercentEncodedQuoteOrLineBreakInTheFileName) {
    // Just the quote and the line breaks are decoded, in one pass. In a%2522b the %25 stays as
    // sent, so its percent sign turns into an underscore: a_2522b. The last case carries both
    // parameters and filename* wins: its own decoding yields a%22b, which is not decoded a second
    // time, so the name is a_22b; the plain parameter would have given a_b.
    const struct {
        std::string disposition_name;  // the filename parameter(s) as sent
        std::string stored;
    } cases[] = {
        {R"(filename="say %22hi%22.jpg")", "say__hi_.jpg"},
        {R"(filename="two%0d%0Alines.jpg")", "two__lines.jpg"},
        {R"(filename="a%2522b.jpg")", "a_2522b.jpg"},
        {R"(filename="100%25.jpg")", "100_25.jpg"},
        {R"(filename*=UTF-8''a%2522b.jpg; filename="a%22b.jpg")", "a_22b.jpg"},
    };
    for (const auto& c : cases) {
        MultipartBuilder body;
        // A separate Id per case puts each file in its own staging folder, so a file from an
        // earlier case cannot satisfy the check.
        body.text("Id", "item-" + c.stored).text("type", "2").text("mediaType", "1");
        // The header is written out by hand because the test is about how the parameter is spelled
        // on the wire.
        body.raw_part("Content-Disposition: form-data; name=\"file\"; " + c.disposition_name, "bytes");
        const auto reply = send(body);
        EXPECT_EQ(reply.body, R"({"code":1,"filename":")" + c.stored + R"(","message":"File uploaded successfully"})")
            << c.disposition_name;
        EXPECT_EQ(staged_file("item-" + c.stored, PartKind::Compressed, c.stored), "bytes") << c.disposition_name;
    }
}

TEST_F(UploadHandler, RefusesInTheOrderOfItsChecksAndRemovesTheTemporaryFile) {
    // std::nullopt leaves a field out, while an empty string sends it with no value; the two Id
    // cases of R3 need that difference.
    const auto fields = [](std::optional<std::string> type, std::optional<std::string> media,
                           std::optional<std::string> id) {
        MultipartBuilder builder;
        if (type) builder.text("type", *type);
        if (media) builder.text("mediaType", *media);
        if (id) builder.text("Id", *id);
        return builder;
    };
    // Some bodies break more than one rule to pin the precedence: with neither type nor Id the
    // answer is 1004, not 1003. Codes are not unique, since 1003 covers both an empty Id and a bad
    // extension, so the log line identifies the check. Values are compared as text: "1 " and "01"
    // are refused although they read as 1, and a type of "-1" counts as absent.
    const struct {
        std::string label;
        MultipartBuilder body;
        std::string reply;
        std::string log_line;
    } cases[] = {
        {"R1 no type (and no Id)", fields(std::nullopt, "1", std::nullopt).file("file", "a.jpg", "x"),
         R"({"code":1004,"error":"type not allowed temp"})", "上传被拒：缺少 type 字段"},
        {"R1 type -1", fields("-1", "1", "i").file("file", "a.jpg", "x"),
         R"({"code":1004,"error":"type not allowed temp"})", "上传被拒：缺少 type 字段"},
        {"R2 no mediaType", fields("2", std::nullopt, "i").file("file", "a.jpg", "x"),
         R"({"code":1005,"error":"mediaType not allowed temp"})", "上传被拒：缺少 mediaType 字段"},
        {"R3 empty Id", fields("1", "1", "").file("file", "a.jpg", "x"), R"({"code":1003,"error":"Id not allowed temp"})",
         "上传被拒：缺少 Id 字段"},
        {"R3 lower-case id", fields("1", "1", std::nullopt).text("id", "i").file("file", "a.jpg", "x"),
         R"({"code":1003,"error":"Id not allowed temp"})", "上传被拒：缺少 Id 字段"},
        {"R4 no file part", fields("1", "1", "i"), R"({"code":1001,"error":"No file part"})",
         "上传被拒：无文件部分 (No file part), id=i"},
        {"R4 file part without filename", fields("1", "1", "i").file("file", std::nullopt, "x"),
         R"({"code":1001,"error":"No file part"})", "上传被拒：无文件部分 (No file part), id=i"},
        {"R5 empty filename", fields("1", "1", "i").file("file", "", "x"),
         R"({"code":1002,"error":"No selected file"})", "上传被拒：未选择文件 (空文件名), id=i"},
        {"R7 extension", fields("1", "1", "i").file("file", "photo.txt", "x"),
         R"({"code":1003,"error":"File type not allowed"})", "上传被拒：文件类型不允许, id=i, filename=photo.txt"},
        {"R8 mediaType 3", fields("1", "3", "i").file("file", "a.jpg", "x"),
         R"({"code":1005,"error":"mediaType not allowed temp"})",
         "上传被拒：type/mediaType 组合不合法, id=i, type=1, mediaType=3"},
        {"R8 two characters", fields("1", "1 ", "i").file("file", "a.jpg", "x"),
         R"({"code":1005,"error":"mediaType not allowed temp"})",
         "上传被拒：type/mediaType 组合不合法, id=i, type=1, mediaType=1 "},
        {"R8 type 01", fields("01", "1", "i").file("file", "a.jpg", "x"),
         R"({"code":1005,"error":"mediaType not allowed temp"})",
         "上传被拒：type/mediaType 组合不合法, id=i, type=01, mediaType=1"},
    };
    for (const auto& c : cases) {
        // A fresh capture per case, so that a line logged by an earlier case cannot match.
        testing::LogCapture log;
        const auto reply = send(c.body);
        // These refusals travel as HTTP 200 with the error code in the JSON body; the status alone
        // does not tell a client that the upload failed.
        EXPECT_EQ(reply.status, 200u) << c.label;
        EXPECT_EQ(reply.body, c.reply) << c.label;
        EXPECT_TRUE(log.has("WARN", server, c.log_line)) << c.label;
        EXPECT_TRUE(testing::temp_files_in(folder()).empty()) << c.label;
    }
    EXPECT_TRUE(testing::files_below(folder()).empty());
}

TEST_F(UploadHandler, RefusesABodyThatIsNotMultipartFormData) {
    // begin_upload returns either a finished reply or a consumer for the body. Here the content
    // type decides before a byte is read, and the answer is plain text with status 400 rather than
    // the JSON form of the later refusals.
    auto begun = begin_upload(context_, {"application/json"});
    ASSERT_TRUE(std::holds_alternative<http_api::FixedReply>(begun));
    const auto& reply = std::get<http_api::FixedReply>(begun);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
    EXPECT_FALSE(reply.body.empty());
}

TEST_F(UploadHandler, FailsWhenTheBackupFolderCannotBeCreated) {
    // A plain file in the way gives two different errors: as the parent of the wanted folder it
    // causes error 20, and at the folder's own place error 17.
    testing::write_file(dir_.path() / "blocker", "");
    // The system's own wording of each mkdir failure.
    const std::pair<fs::path, std::string> cases[] = {
        {dir_.path() / "blocker" / "backup", "Not a directory (os error 20)"},
        {dir_.path() / "blocker", "File exists (os error 17)"},
    };
    for (const auto& [folder, wording] : cases) {
        const auto context = UploadContext::make(folder);
        // The content type is a valid multipart one, so the request passes that check and creating
        // the folder is what fails. The failure surfaces here and not in UploadContext::make.
        auto begun = begin_upload(context, {MultipartBuilder().content_type()});
        ASSERT_TRUE(std::holds_alternative<http_api::FixedReply>(begun));
        EXPECT_EQ(std::get<http_api::FixedReply>(begun).status, 500u);
        EXPECT_EQ(std::get<http_api::FixedReply>(begun).body, server_error_body);
        EXPECT_EQ(log_.count_containing("[ERROR][vantrel_lib::server] 创建目录失败: " + wording), 1u) << wording;
    }
}

TEST_F(UploadHandler, ReportsEachFailureWhileReceivingAndLeavesNoTemporaryFile) {
    const std::string content(20'000, 'c');
    const auto body = testing::item_part_body(with_content(content));
    // The faults follow the path of a received file: create the temporary file, write it, sync it,
    // rename it into staging. A step that fails has to remove what the earlier steps left.
    FaultyFileOps no_create;
    no_create.fail(Call::create, EACCES);
    FaultyFileOps disk_full;
    disk_full.fail(Call::write, ENOSPC, "", 2);
    FaultyFileOps sync_fails;
    sync_fails.fail(Call::sync_data, EIO);
    FaultyFileOps rename_fails;
    rename_fails.fail(Call::rename, EACCES);
    // Failures on the server's side give status 500 and code 1006. A connection that breaks gives
    // 200 and code 1001, because the body then holds no complete file part.
    const struct {
        std::string label;
        const FileOps* ops;
        std::optional<std::string> end_error;
        unsigned status;
        std::string reply;
        std::string log_line;
    } cases[] = {
        {"F2", &no_create, std::nullopt, 500, std::string(server_error_body),
         "[ERROR][vantrel_lib::server] 创建临时文件失败: Permission denied (os error 13)"},
        {"F3 body broke off", nullptr, "connection closed", 200, R"({"code":1001,"error":"No file part"})",
         "[ERROR][vantrel_lib::server] 读取上传文件失败: connection closed"},
        {"F4", &disk_full, std::nullopt, 500, std::string(server_error_body),
         "[ERROR][vantrel_lib::server] 写入临时文件失败: No space left on device (os error 28)"},
        {"F5", &sync_fails, std::nullopt, 500, std::string(server_error_body),
         "[ERROR][vantrel_lib::server] flush 临时文件失败: Input/output error (os error 5)"},
        {"F7", &rename_fails, std::nullopt, 500, std::string(server_error_body),
         "[ERROR][vantrel_lib::server] 移动到暂存失败: Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        testing::LogCapture log;
        std::string full = body.body();
        // A broken-off body stops inside the file content.
        if (c.end_error) full.resize(full.size() - 5000);
        // Pieces of at most 3000 bytes spread the 20,000 bytes of content over at least seven
        // calls, so the consumer has to carry its state, including an early failure, from one call
        // to the next.
        const auto reply = testing::send_upload(context_, body.content_type(), full,
                                                {.max_piece = 3000, .end_error = c.end_error, .ops = c.ops});
        EXPECT_EQ(reply.status, c.status) << c.label;
        EXPECT_EQ(reply.body, c.reply) << c.label;
        EXPECT_EQ(log.count_containing(c.log_line), 1u) << c.label;
        EXPECT_TRUE(testing::temp_files_in(folder()).empty()) << c.label;
        EXPECT_TRUE(testing::files_below(folder() / "staging").empty()) << c.label;
    }
}

TEST_F(UploadHandler, ABodyCutOffInsideTheFileOrPastTheCapIsNoFilePart) {
    const auto body = testing::item_part_body(with_content(std::string(10'000, 'x')));
    std::string cut = body.body();
    cut.resize(cut.size() - 100);
    // No end error is reported here: the body simply stops, and the parser itself notices that the
    // closing boundary never came.
    auto reply = testing::send_upload(context_, body.content_type(), cut);
    EXPECT_EQ(reply.body, R"({"code":1001,"error":"No file part"})");
    reply = testing::send_upload(context_, body.content_type(), cut, broken_off("body passed the size cap"));
    EXPECT_EQ(reply.body, R"({"code":1001,"error":"No file part"})");
    EXPECT_TRUE(testing::temp_files_in(folder()).empty());
    // One line for each send: a reported end error takes the place of the parser's message and is
    // not logged on top of it.
    EXPECT_EQ(log_.count_containing("读取上传文件失败: multipart body ended before its closing boundary"), 1u);
    EXPECT_EQ(log_.count_containing("读取上传文件失败: body passed the size cap"), 1u);
}

TEST_F(UploadHandler, FieldsReadBeforeABreakAfterTheFileCount) {
    MultipartBuilder complete;
    complete.text("type", "2").text("mediaType", "1").text("Id", "a").file("file", "a.jpg", "aaa");
    // The boundary after the file part has arrived, so that part is complete, and the fields
    // before it were read. A break in the header of a further part then costs nothing, even though
    // the connection is reported as closed.
    std::string body = complete.body(false) + "--" + complete.boundary() + "\r\nContent-Dispo";
    auto reply = testing::send_upload(context_, complete.content_type(), body, broken_off("connection closed"));
    EXPECT_EQ(reply.body, R"({"code":1,"filename":"a.jpg","message":"File uploaded successfully"})");

    // Here the Id follows the file and its value is cut. A field that did not end counts as
    // absent, so the upload is refused instead of being staged under a shortened Id.
    MultipartBuilder without_id;
    without_id.text("type", "2").text("mediaType", "1").file("file", "a.jpg", "aaa").text("Id", "late");
    body = without_id.body(false);
    body.resize(body.size() - 4);  // inside the "Id" value
    reply = testing::send_upload(context_, without_id.content_type(), body);
    EXPECT_EQ(reply.body, R"({"code":1003,"error":"Id not allowed temp"})");
    EXPECT_TRUE(testing::temp_files_in(folder()).empty());
}

// Fields may come after the file, so a lacking type is known for certain only at the end, when the
// bytes have already been received and counted.
TEST_F(UploadHandler, CountsEveryReceivedByteEvenWhenRefused) {
    MultipartBuilder builder;
    builder.text("mediaType", "1").text("Id", "i").file("file", "a.jpg", std::string(5'000'000, 'b'));
    testing::SendOptions big_pieces;
    // At 70,000 bytes a piece the content needs at least 72 calls, and their sum still has to
    // match its length exactly.
    big_pieces.max_piece = 70'000;
    const auto reply = send(builder, big_pieces);
    EXPECT_EQ(reply.body, R"({"code":1004,"error":"type not allowed temp"})");
    EXPECT_EQ(context_.bytes_uploaded->load(), 5'000'000u);
}

TEST_F(UploadHandler, UsesOnlyTheLastFilePartAndRemovesTheEarlierOnes) {
    MultipartBuilder builder;
    builder.text("type", "2").text("mediaType", "1").text("Id", "i").text("originType", "1");
    builder.file("file", "first.jpg", "first").file("file", "second.jpg", "second");
    auto reply = send(builder);
    EXPECT_EQ(reply.body, R"({"code":1,"filename":"second.jpg","message":"File uploaded successfully"})");
    // The one remaining file is the staged second.jpg; the temporary file of first.jpg is already
    // gone.
    EXPECT_EQ(testing::files_below(folder()).size(), 1u);
    EXPECT_EQ(staged_file("i", PartKind::Compressed, "second.jpg"), "second");

    // Refused: the earlier part's file goes too.
    MultipartBuilder refused;
    refused.text("mediaType", "1").text("Id", "j").file("file", "a.jpg", "1").file("file", "b.jpg", "2");
    reply = send(refused);
    EXPECT_EQ(reply.body, R"({"code":1004,"error":"type not allowed temp"})");
    EXPECT_TRUE(testing::temp_files_in(folder()).empty());
}

// Id, kind and name are the same in both sends, so both lead to one staged path and the second
// file takes the place of the first.
TEST_F(UploadHandler, ASecondUploadOfTheSamePartReplacesTheStagedFile) {
    ItemPart part = preview();
    part.content = "old";
    EXPECT_EQ(send(testing::item_part_body(part)).status, 200u);
    part.content = "new";
    EXPECT_EQ(send(testing::item_part_body(part)).status, 200u);
    EXPECT_EQ(staged_file("item-1", PartKind::Compressed, "IMG_0001.JPG"), "new");
}

// Absent and empty fields end up differently in the staging row: an absent originType is stored as
// "-1", an empty file date as NULL. Media type "2" sends the name to the video column with the
// prefix "vid_".
TEST_F(UploadHandler, PassesDefaultsOnForAbsentFields) {
    ItemPart part;
    part.media_type = "2";
    part.origin_type.reset();
    part.file_date = "";
    part.filename = "v.mov";
    EXPECT_EQ(send(testing::item_part_body(part)).status, 200u);
    const auto row = testing::catalogue_row(folder(), "staging", "item-1");
    EXPECT_EQ(row.at("origin_type"), "-1");
    EXPECT_EQ(row.at("video_time"), "-1");
    EXPECT_EQ(row.at("file_date"), "<null>");
    EXPECT_EQ(row.at("video_name"), "vid_v.mov");
}

TEST_F(UploadHandler, FailsWhenTheStagingFolderCannotBeMade) {
    fs::remove_all(folder() / "staging");
    // A plain file where the folder belongs makes it impossible to create the item's folder below
    // it. By then the body is in a temporary file, which has to be removed.
    testing::write_file(folder() / "staging", "not a folder");
    const auto reply = send(testing::item_part_body(ItemPart()));
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(log_.count_containing("[ERROR][vantrel_lib::server] 创建暂存目录失败: "), 1u);
    EXPECT_TRUE(testing::temp_files_in(folder()).empty());
}

TEST_F(UploadHandler, FailsWhenTheCatalogueCannotStageAndKeepsTheStagedFile) {
    {
        // The inner block closes this connection before the upload opens the catalogue for itself.
        auto connection = catalogue::open_conn(catalogue::catalogue_path(folder()));
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->execute_batch("DROP TABLE staging"));
    }
    const auto reply = send(testing::item_part_body(preview()));
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, server_error_body);
    EXPECT_EQ(log_.count_containing("[ERROR][vantrel_lib::server] 暂存/落表失败: id=item-1: "), 1u);
    // The file is moved into staging before its row is written, so a failed row leaves it there.
    // Sending the part again replaces it, and a sweep at start removes staged files that no row
    // names.
    EXPECT_EQ(staged_file("item-1", PartKind::Compressed, "IMG_0001.JPG"), "image bytes");
}

// Success means durable: the file's data is synced before it is staged.
TEST_F(UploadHandler, SyncsTheFileBeforeItIsStaged) {
    // With no fault set, FaultyFileOps serves just to record the calls.
    FaultyFileOps ops;
    EXPECT_EQ(send(testing::item_part_body(preview()), with_ops(ops)).status, 200u);
    std::vector<Call> order;
    for (const Call call : ops.calls()) {
        // Other calls are left out so that the test pins this one order. A lone preview is not
        // committed, so the renames of a commit do not appear in the list either.
        if (call == Call::sync_data || call == Call::rename) order.push_back(call);
    }
    EXPECT_EQ(order, (std::vector<Call>{Call::sync_data, Call::rename}));
}

// A big file's dirty data is handed to the disk while it arrives, so the
// sync before the reply stays short.
TEST_F(UploadHandler, WritesBackDirtyDataWhileABigFileArrives) {
    // Records the calls and still passes them on to the real operations. The lists are mutable
    // because the overridden methods are const.
    class Counting : public FileOps {
    public:
        // The end offset of each stretch handed over; neighbouring entries give the stretch
        // lengths.
        mutable std::vector<std::uint64_t> ends;
        Status start_writeback(int fd, std::uint64_t offset, std::uint64_t length) const override {
            ends.push_back(offset + length);
            return FileOps::start_writeback(fd, offset, length);
        }
        mutable std::vector<std::uint64_t> waited_ends;
        Status wait_writeback(int fd, std::uint64_t offset, std::uint64_t length) const override {
            waited_ends.push_back(offset + length);
            return FileOps::wait_writeback(fd, offset, length);
        }
    } ops;
    ItemPart part = preview();
    // 70 MiB holds four stretches of 16 to under 17 MiB, together 64 to under 68. The rest is too
    // short for a fifth and is left to the final sync.
    part.content = std::string(70u << 20, 'w');
    const auto body = testing::item_part_body(part);
    testing::SendOptions options = with_ops(ops);
    options.max_piece = 1u << 20;
    EXPECT_EQ(testing::send_upload(context_, body.content_type(), body.body(), options).status, 200u);
    // A stretch of 16 MiB (plus at most one piece) is handed over at a time.
    ASSERT_EQ(ops.ends.size(), 4u);
    for (std::size_t i = 0; i < ops.ends.size(); ++i) {
        // The length runs from the previous end, or from 0 for the first stretch. With pieces of
        // at most 1 MiB the 16 MiB mark is overshot by less than 1 MiB, hence the upper bound of
        // 17.
        const std::uint64_t stretch = ops.ends[i] - (i == 0 ? 0 : ops.ends[i - 1]);
        EXPECT_GE(stretch, 16u << 20);
        EXPECT_LT(stretch, 17u << 20);
    }
    // Each stretch but the last is also waited for: of four started, the first three.
    EXPECT_EQ(ops.waited_ends, std::vector<std::uint64_t>(ops.ends.begin(), ops.ends.end() - 1));
}

TEST_F(UploadHandler, AStartKeepsTheWaitingPartsAndRemovesTheRest) {
    // The acknowledged part of an item that waits for its others.
    ItemPart part = preview();
    part.content = "small";
    ASSERT_TRUE(send(testing::item_part_body(part)).body.starts_with(R"({"code":1,)"));
    // The folder of the item that keeps its place; its row in the staging table protects the file
    // the row names, and nothing else in the folder.
    const fs::path waiting = item_staging_dir(folder() / "staging", part.id);
    ASSERT_EQ(testing::files_below(waiting).size(), 1u);
    // No row names a journal, so it goes although the folder around it stays.
    testing::write_file(waiting / "commit", "journal of a finished commit");
    testing::write_file(folder() / ".upload_tmp_1_0", "crash leftover");
    testing::write_file(folder() / "staging" / "x41" / "img_a.jpg", "no row names it");
    testing::write_file(folder() / "staging" / "img_b.jpg", "old layout");
    // Outside staging the sweep removes only its own temporary files; a file that someone else put
    // into the backup folder must survive.
    testing::write_file(folder() / "keep.jpg", "user file");
    // An item that waited a month is given up.
    testing::write_file(item_staging_dir(folder() / "staging", "old") / "img_o.jpg", "stale");
    {
        auto connection = catalogue::open_conn(catalogue::catalogue_path(folder()));
        ASSERT_TRUE(connection);
        // The row is written by hand to give it an age of 31 days. It names img_o.jpg, so that
        // file is removed for its age and not for want of a row.
        ASSERT_TRUE(connection->execute_batch("INSERT INTO staging (id, origin_type, image_name, updated_at) "
                                              "VALUES ('old', '1', 'img_o.jpg', datetime('now', '-31 days'))"));
    }
    // Both the file and the row of the item given up must go, while the waiting item keeps both;
    // the checks below look at each.
    sweep_staging(folder(), SweepMoment::start);
    EXPECT_TRUE(testing::temp_files_in(folder()).empty());
    EXPECT_EQ(testing::files_below(folder() / "staging"),
              (std::map<std::string, std::string>{{waiting.filename().string() + "/cmp_IMG_0001.JPG", "small"}}));
    EXPECT_TRUE(testing::catalogue_row(folder(), "staging", "old").empty());
    EXPECT_FALSE(testing::catalogue_row(folder(), "staging", part.id).empty());
    EXPECT_TRUE(fs::exists(folder() / "keep.jpg"));

    // Neither a folder that does not exist nor one without a staging folder may make the sweep
    // fail.
    testing::TempDir bare;
    sweep_staging(bare.path() / "missing", SweepMoment::start);  // nothing there: no failure
    sweep_staging(bare.path(), SweepMoment::start);
}

TEST(UploadRoom, KeepsAMarginOfFivePercentAtMost64MiB) {
    constexpr std::uint64_t mib = 1024 * 1024;
    struct Case {
        std::uint64_t declared, free, total;
        bool fits;
    };
    // A length fits when it and the margin together are at most the free space: 50 + 50 = 100 MiB
    // fits and one byte more does not; 936 + 64 = 1000 fits and 937 does not. With 1 MiB free of
    // 100 the margin is 5 MiB, so even a length of 0 is refused.
    const Case cases[] = {
        {10 * mib, 100 * mib, 1000 * mib, true},          // margin 50 MiB
        {50 * mib, 100 * mib, 1000 * mib, true},          // exactly to the margin
        {50 * mib + 1, 100 * mib, 1000 * mib, false},
        {936 * mib, 1000 * mib, 100'000 * mib, true},     // margin capped at 64 MiB
        {937 * mib, 1000 * mib, 100'000 * mib, false},
        {0, 1 * mib, 100 * mib, false},                   // less free than the margin itself
        {1ULL << 60, 1ULL << 40, 1ULL << 41, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(room_for(c.declared, {c.free, c.total}), c.fits) << c.declared << " " << c.free << " " << c.total;
    }
}

TEST_F(UploadHandler, RefusesADeclaredLengthThatCannotFitBeforeReadingTheBody) {
    constexpr std::uint64_t huge = 1ULL << 60;  // more than any disk here
    auto refused = begin_upload(context_, {MultipartBuilder().content_type(), huge});
    ASSERT_TRUE(std::holds_alternative<http_api::FixedReply>(refused));
    EXPECT_EQ(std::get<http_api::FixedReply>(refused).status, 500u);
    EXPECT_EQ(std::get<http_api::FixedReply>(refused).body, server_error_body);
    // The search stops before the free space, which differs from one machine to the next.
    EXPECT_EQ(log_.count_containing("[WARN][vantrel_lib::server] 上传被拒：磁盘空间不足，需要 " +
                                    std::to_string(huge) + " 字节，可用 "),
              1u);
    // The refusal comes before the upload is listed as a transfer and before a temporary file
    // exists.
    EXPECT_TRUE(context_.app.transfers->list().empty());
    EXPECT_TRUE(testing::files_below(folder()).empty());

    // A length that fits, or none at all (a chunked body), is read.
    for (const auto length : {std::optional<std::uint64_t>(4096), std::optional<std::uint64_t>()}) {
        // The consumer is dropped without data at the end of each round; the test asks only
        // whether the upload was let in.
        auto begun = begin_upload(context_, {MultipartBuilder().content_type(), length});
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<http_api::BodyConsumer>>(begun));
    }
}

TEST_F(UploadHandler, ListsTheUploadInFlightUntilItsRequestEnds) {
    const auto body = testing::item_part_body(with_content(std::string(10'000, 'x')));
    {
        auto begun = begin_upload(context_, {body.content_type(), body.body().size()});
        // A reference into begun, which owns the consumer; both end with the block.
        auto& consumer = std::get<std::unique_ptr<http_api::BodyConsumer>>(begun);
        const std::string all = body.body();
        // All but 100 bytes are in, so the part header with the file name has been read, but the
        // request is still open.
        consumer->on_data(std::string_view(all).substr(0, all.size() - 100));
        const auto listed = context_.app.transfers->list();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].direction, http_api::TransferDirection::upload);
        EXPECT_EQ(listed[0].name, "IMG_0001.JPG");
        // Progress counts the raw body, framing and text fields included, so it can reach the
        // total; bytes_uploaded counts file content alone.
        EXPECT_EQ(listed[0].bytes, all.size() - 100);
        EXPECT_EQ(listed[0].total, all.size());
        consumer->on_data(std::string_view(all).substr(all.size() - 100));
        consumer->on_end(std::nullopt);
        EXPECT_EQ(consumer->finish().status, 200u);
    }
    // Checked once the block has destroyed the consumer; the test leaves open whether finish() or
    // the destructor takes the entry off the list.
    EXPECT_TRUE(context_.app.transfers->list().empty());
}

TEST_F(UploadHandler, ACommittedItemReachesTheLibraryFiguresWithItsBytes) {
    auto counted = catalogue::count_library(folder());
    ASSERT_TRUE(counted.ok()) << counted.error().message;
    // The tally starts from a full count of the folder; the commit that follows is then added by
    // the fixture's callback without counting again.
    library_->adopt(std::move(*counted));
    // A copy, so that the later commit cannot change the values compared against.
    const auto before = *library_->figures();

    ItemPart image = with_content(std::string(3000, 'i'));
    ItemPart small = preview();
    // A name of its own for the preview, so the path checked at the end can only be the preview's
    // and not the original's.
    small.filename = "IMG_0001_small.JPG";
    small.content = std::string(200, 'p');
    ASSERT_EQ(send(testing::item_part_body(image)).status, 200u);
    EXPECT_EQ(library_->figures()->revision, before.revision);  // staged only
    ASSERT_EQ(send(testing::item_part_body(small)).status, 200u);

    const auto after = *library_->figures();
    EXPECT_GT(after.revision, before.revision);
    EXPECT_EQ(after.items, 1u);
    EXPECT_EQ(after.photos, 1u);
    // Both files of the item count: 3000 + 200.
    EXPECT_EQ(after.total_bytes, 3200u);
    ASSERT_EQ(after.newest.size(), 1u);
    EXPECT_EQ(after.newest[0].id, "item-1");
    EXPECT_EQ(after.newest[0].preview, "2023-11/IMG_0001_small.JPG");  // the month of its file date
}

// What the upload route told its events, in order.
class RecordedEvents final : public UploadEvents {
public:
    // The bytes are those of the part just received, not of the item. The two flags appear on the
    // part whose arrival completed the commit.
    void part_accepted(const UploadPeer&, std::uint64_t bytes, bool committed_item, bool replaced_original) override {
        std::lock_guard lock(mutex_);
        seen_.push_back("accepted " + std::to_string(bytes) + (committed_item ? " committed" : "") +
                        (replaced_original ? " replaced" : ""));
    }
    void part_refused(const UploadPeer&, std::string_view file_name, std::string_view reason) override {
        std::lock_guard lock(mutex_);
        seen_.push_back("refused " + std::string(file_name) + ": " + std::string(reason));
    }
    // Hands over the lines and empties the list, so each call returns just what came since the one
    // before.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(seen_, {});
    }

private:
    std::mutex mutex_;  // guards seen_: finish() runs on the caller's thread here, on the pool in the server
    std::vector<std::string> seen_;
};

TEST_F(UploadHandler, TellsItsEventsTheRealReasonOfARefusalThatThePhoneSeesAs1006) {
    auto events = std::make_shared<RecordedEvents>();
    context_.events = events;
    const auto body = testing::item_part_body(with_content(std::string(2000, 'c')));
    FaultyFileOps no_create;
    no_create.fail(Call::create, EACCES);
    FaultyFileOps rename_fails;
    rename_fails.fail(Call::rename, EROFS);
    // The reason for the failed create names the step, while the one for the failed rename is the
    // system's wording alone. The phone gets the same 1006 body for both.
    const struct {
        const FileOps* ops;
        std::string seen;
    } cases[] = {
        {&no_create, "refused IMG_0001.JPG: 创建临时文件失败: Permission denied (os error 13)"},
        {&rename_fails, "refused IMG_0001.JPG: Read-only file system (os error 30)"},
    };
    for (const auto& c : cases) {
        const auto reply = send(body, with_ops(*c.ops));
        EXPECT_EQ(reply.body, server_error_body);
        EXPECT_EQ(events->take(), std::vector<std::string>{c.seen});
    }
    const auto not_multipart = begin_upload(context_, {"text/plain", std::nullopt, "10.0.0.9", "Phone"});
    ASSERT_TRUE(std::holds_alternative<http_api::FixedReply>(not_multipart));
    // The refusal comes before a part header is read, so the file name is empty and nothing stands
    // between "refused" and the colon.
    EXPECT_EQ(events->take(), std::vector<std::string>{"refused : Content-Type must be multipart/form-data with a boundary"});
}

TEST_F(UploadHandler, TellsItsEventsOfEachPartAndOfACommitThatReplacedAnOriginal) {
    auto events = std::make_shared<RecordedEvents>();
    context_.events = events;
    ItemPart small = preview();
    small.filename = "IMG_0001_small.JPG";
    small.content = std::string(200, 'p');
    // The original arrives first and is only staged; the preview that follows completes the item,
    // so "committed" stands on the preview's line in each of the three rounds.
    ASSERT_EQ(send(testing::item_part_body(with_content(std::string(3000, 'i')))).status, 200u);
    ASSERT_EQ(send(testing::item_part_body(small)).status, 200u);
    // The same item again: other bytes for the original, the same preview.
    ASSERT_EQ(send(testing::item_part_body(with_content(std::string(3100, 'j')))).status, 200u);
    ASSERT_EQ(send(testing::item_part_body(small)).status, 200u);
    // And once more with the same bytes: nothing is replaced.
    ASSERT_EQ(send(testing::item_part_body(with_content(std::string(3100, 'j')))).status, 200u);
    ASSERT_EQ(send(testing::item_part_body(small)).status, 200u);
    // In the second round the original has other bytes (3100 instead of 3000), so its commit
    // reports "replaced". The third round sends the same bytes again and commits without it.
    EXPECT_EQ(events->take(),
              (std::vector<std::string>{"accepted 3000", "accepted 200 committed", "accepted 3100",
                                        "accepted 200 committed replaced", "accepted 3100",
                                        "accepted 200 committed"}));
}

}  // namespace
}  // namespace vantrel::upload

#include "upload/upload_handler.h"

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "catalogue/file_hashes.h"
#include "catalogue/layout.h"
#include "common/errno_error.h"
#include "common/sha256.h"
#include "common/unicode.h"
#include "http_api/replies.h"
#include "logging/log.h"
#include "store/file_names.h"
#include "store/committer.h"
#include "upload/multipart_reader.h"

namespace vantrel::upload {

namespace {

using logging::Target;
namespace fs = std::filesystem;
using store::allowed_file;
using store::ArrivedPart;
using store::FileOps;
using store::PartKind;
using store::secure_filename;
using store::tag_of;
using store::upload_temp_prefix;

// Dirty data of a file part is handed to the disk every so often while the
// body arrives, so the sync before the reply has little left to write.
constexpr std::uint64_t writeback_interval = 16ULL * 1024 * 1024;

// Process-wide: two file parts never share a temporary name, even within
// one nanosecond.
std::atomic<std::uint64_t> temp_counter{0};

fs::path new_temp_path(const fs::path& folder) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const std::uint64_t stamp = nanoseconds < 0 ? 0 : static_cast<std::uint64_t>(nanoseconds);
    const std::uint64_t sequence = temp_counter.fetch_add(1);
    std::string name(upload_temp_prefix);
    name += std::to_string(stamp);
    name += '_';
    name += std::to_string(sequence);
    return folder / name;
}

http_api::FixedReply refusal(int code, std::string_view text) {
    return http_api::json_reply(200, {{"code", code}, {"error", text}});
}

std::optional<PartKind> part_kind_of(const std::string& type, const std::string& media_type) {
    if (type == "1" && media_type == "1") return PartKind::Image;
    if (type == "1" && media_type == "2") return PartKind::Video;
    if (type == "2") return PartKind::Compressed;
    return std::nullopt;
}

// An upload temporary file: its path and, while it is open, its descriptor.
// The file goes with the object, so that a request that fails or is dropped
// leaves none behind; once staging has moved it away, its name is free.
class TempFile {
public:
    TempFile(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    TempFile(TempFile&& other) noexcept
        : written(other.written),
          written_back(other.written_back),
          previous_written_back(other.previous_written_back),
          hash(std::move(other.hash)),
          sha256(std::move(other.sha256)),
          path_(std::exchange(other.path_, {})),
          fd_(std::move(other.fd_)) {}
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        (void)fd_.close();
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove(path_, ignored);
    }

    const fs::path& path() const { return path_; }
    int fd() const { return fd_.get(); }
    // Closes the descriptor and reports the error of close.
    Status close() { return fd_.close(); }
    // The file was moved to another name: there is nothing left to remove.
    void moved_away() { path_.clear(); }

    std::uint64_t written = 0;
    std::uint64_t written_back = 0;           // bytes already handed to writeback
    std::uint64_t previous_written_back = 0;  // start of the stretch handed over last
    Sha256 hash;                              // of every byte written, as it is written
    std::string sha256;                       // the hash's hex digits, once the part ended

private:
    fs::path path_;
    UniqueFd fd_;
};

class UploadConsumer final : public http_api::BodyConsumer, private MultipartEvents {
public:
    UploadConsumer(UploadContext context, platform::BackupFolderHandle folder, const std::string& boundary,
                   const FileOps& ops, http_api::TransferTicket ticket, UploadPeer peer)
        : context_(std::move(context)),
          peer_(std::move(peer)),
          handle_(std::move(folder)),
          folder_(handle_.path()),
          ops_(ops),
          reader_(boundary, *this),
          ticket_(std::move(ticket)) {}

    void on_data(std::string_view piece) override {
        ticket_.add(piece.size());
        if (!failure_) reader_.feed(piece);
    }

    void on_end(std::optional<std::string> error) override {
        if (error) {
            reader_.fail(*error);
        } else {
            reader_.finish();
        }
    }

    http_api::FixedReply finish() override;

private:
    // The reply; leaves accepted_bytes_ set when the part is acknowledged,
    // else reason_ saying why not, for finish() to tell the events.
    http_api::FixedReply answer();
    // MultipartEvents
    PartMode on_part_begin(const PartHeaders& headers) override;
    void on_part_data(std::string_view chunk) override;
    void on_part_end() override;
    void on_text_part(const PartHeaders& headers, std::string value) override;
    void on_body_end() override {}
    void on_error(const std::string& message) override;

    void fail(http_api::FixedReply reply, std::string reason) {
        failure_ = std::move(reply);
        reason_ = std::move(reason);
    }
    http_api::FixedReply refuse(int code, std::string_view text, std::string reason);
    bool leave_item_note();
    http_api::FixedReply store_part(const ArrivedPart& part);
    std::string field_or(const std::string& name, std::string fallback) const {
        const auto found = fields_.find(name);
        return found == fields_.end() ? fallback : found->second;
    }

    UploadContext context_;
    const UploadPeer peer_;
    // The backup folder, opened and confirmed once when the request began,
    // and held until the last write of the request: every write goes through
    // folder_, its descriptor's path. Declared before the files written in it.
    platform::BackupFolderHandle handle_;
    fs::path folder_;
    const FileOps& ops_;
    MultipartReader reader_;
    http_api::TransferTicket ticket_;  // lists this upload in the window while it lives

    std::map<std::string, std::string> fields_;  // text parts by name; the later part wins
    std::optional<std::string> file_name_;        // filename of the last "file" part, as sent
    std::optional<TempFile> writing_;             // the "file" part being received
    std::optional<TempFile> completed_;           // the last "file" part received whole
    std::optional<std::string> text_part_name_;   // the text part being read
    std::optional<http_api::FixedReply> failure_;  // set once the request has failed (F2-F4)
    std::string reason_;                           // why the request was refused, as this side knows it
    std::optional<std::uint64_t> accepted_bytes_;  // set once the part is acknowledged
    bool committed_item_ = false;
    bool replaced_original_ = false;

    std::string id_;
    std::string clean_name_;
};

// The text fields an upload uses.
bool is_known_field(std::string_view name) {
    static constexpr std::string_view known[] = {"Id", "type", "mediaType", "originType", "videoTime", "fileDate"};
    return std::find(std::begin(known), std::end(known), name) != std::end(known);
}

PartMode UploadConsumer::on_part_begin(const PartHeaders& headers) {
    const std::string name = headers.name.value_or("");
    if (name != "file") {
        text_part_name_ = name;
        return PartMode::text;
    }
    text_part_name_.reset();
    if (failure_) return PartMode::stream;
    file_name_ = headers.filename;
    ticket_.set_name(to_valid_utf8(file_name_.value_or("")));
    // Only the last "file" part counts; an earlier one is never used.
    completed_.reset();
    if (context_.app.storage && platform::is_away(context_.app.storage->condition())) {
        fail(http_api::server_error(), "备份磁盘已断开");
        return PartMode::stream;
    }
    fs::path path = new_temp_path(folder_);
    auto created = ops_.create(path);
    if (!created) {
        logging::error(Target::server, "创建临时文件失败: {}", created.error().message);
        fail(http_api::server_error(), "创建临时文件失败: " + created.error().message);
        return PartMode::stream;
    }
    writing_.emplace(std::move(path), std::move(*created));
    return PartMode::stream;
}

void UploadConsumer::on_part_data(std::string_view chunk) {
    if (!writing_ || failure_) return;
    // A disk let go of (ejected or gone) keeps no temporary file open: the
    // upload fails here, unacknowledged, and its file goes.
    if (context_.app.storage && platform::is_away(context_.app.storage->condition())) {
        writing_.reset();
        fail(http_api::server_error(), "备份磁盘已断开");
        return;
    }
    context_.bytes_uploaded->fetch_add(chunk.size());
    if (auto written = ops_.write_all(writing_->fd(), chunk); !written) {
        logging::error(Target::server, "写入临时文件失败: {}", written.error().message);
        writing_.reset();
        fail(http_api::server_error(), "写入临时文件失败: " + written.error().message);
        return;
    }
    writing_->written += chunk.size();
    writing_->hash.add(chunk);
    if (writing_->written - writing_->written_back >= writeback_interval) {
        // Start writing this stretch and wait for the one before it, so that
        // at most two stretches are unwritten when the final sync comes.
        // Errors are left to that sync, which decides.
        const std::uint64_t previous = writing_->previous_written_back;
        (void)ops_.start_writeback(writing_->fd(), writing_->written_back,
                                   writing_->written - writing_->written_back);
        if (writing_->written_back > previous) {
            (void)ops_.wait_writeback(writing_->fd(), previous, writing_->written_back - previous);
        }
        writing_->previous_written_back = writing_->written_back;
        writing_->written_back = writing_->written;
    }
}

void UploadConsumer::on_part_end() {
    if (!writing_) return;
    // Writes go straight to the file, so nothing is buffered here; the file
    // is made durable in finish(), off the connection's strand.
    completed_.emplace(std::move(*writing_));
    writing_.reset();
}

void UploadConsumer::on_text_part(const PartHeaders& headers, std::string value) {
    text_part_name_.reset();
    // Other parts are read and dropped, so many of them cannot pile up in memory.
    const std::string name = headers.name.value_or("");
    if (is_known_field(name)) fields_[name] = std::move(value);
}

void UploadConsumer::on_error(const std::string& message) {
    if (failure_) return;
    if (writing_) {
        logging::error(Target::server, "读取上传文件失败: {}", message);
        writing_.reset();
        fail(refusal(1001, "No file part"), "读取上传文件失败: " + message);
        return;
    }
    // A text part that could not be read counts as empty; reading stops and
    // the fields read so far decide.
    if (text_part_name_) fields_[*text_part_name_] = "";
    text_part_name_.reset();
}

// The item's note on the completed file, ahead of its sync, so that the same
// sync covers it and every move of the file carries it. False when the
// folder's file system keeps none, the fields cannot make one (the part is
// refused then), or the write failed: the hash is in the catalogue all the same.
bool UploadConsumer::leave_item_note() {
    const auto kind = part_kind_of(field_or("type", "-1"), field_or("mediaType", "-1"));
    const std::string id = field_or("Id", "");
    if (!kind || id.empty() || !context_.store->keeps_item_notes(platform::shown_path(folder_), folder_)) return false;
    std::optional<std::string> file_date;
    if (auto date = field_or("fileDate", ""); !date.empty()) file_date = std::move(date);
    const catalogue::ItemNote note{completed_->sha256,          completed_->written,        id,
                                   std::string(tag_of(*kind)), field_or("originType", "-1"), field_or("videoTime", "-1"),
                                   std::move(file_date)};
    if (auto set = ops_.set_attribute(completed_->fd(), catalogue::item_note_attribute, catalogue::encode_item_note(note));
        !set) {
        logging::warn(Target::server, "写入文件的校验备注失败（校验值仍记入数据库）: {}", set.error().message);
        return false;
    }
    return true;
}

http_api::FixedReply UploadConsumer::refuse(int code, std::string_view text, std::string reason) {
    completed_.reset();
    reason_ = std::move(reason);
    return refusal(code, text);
}

http_api::FixedReply UploadConsumer::finish() {
    http_api::FixedReply reply = answer();
    if (const auto& events = context_.events) {
        if (accepted_bytes_) {
            events->part_accepted(peer_, *accepted_bytes_, committed_item_, replaced_original_);
        } else {
            events->part_refused(peer_, file_name_.value_or(""), reason_);
        }
    }
    return reply;
}

http_api::FixedReply UploadConsumer::answer() {
    if (writing_) {
        // The body never ended the file part (finish without on_end).
        writing_.reset();
        if (!failure_) fail(refusal(1001, "No file part"), "上传内容不完整");
    }
    if (failure_) {
        completed_.reset();
        return *failure_;
    }
    if (completed_) {
        // Success means the bytes are on disk: sync before anything refers to them.
        completed_->sha256 = completed_->hash.finish_hex();
        Status synced = leave_item_note() ? ops_.sync_whole(completed_->fd()) : ops_.sync_data(completed_->fd());
        if (synced) synced = completed_->close();
        if (!synced) {
            logging::error(Target::server, "flush 临时文件失败: {}", synced.error().message);
            completed_.reset();
            reason_ = "同步临时文件失败: " + synced.error().message;
            return http_api::server_error();
        }
    }

    const std::string type = field_or("type", "-1");
    if (type == "-1") {
        logging::warn(Target::server, "上传被拒：缺少 type 字段");
        return refuse(1004, "type not allowed temp", "缺少 type 字段");
    }
    const std::string media_type = field_or("mediaType", "-1");
    if (media_type == "-1") {
        logging::warn(Target::server, "上传被拒：缺少 mediaType 字段");
        return refuse(1005, "mediaType not allowed temp", "缺少 mediaType 字段");
    }
    const std::string origin_type = field_or("originType", "-1");
    const std::string video_time = field_or("videoTime", "-1");
    std::optional<std::string> file_date;
    if (auto date = field_or("fileDate", ""); !date.empty()) file_date = std::move(date);
    id_ = field_or("Id", "");
    if (id_.empty()) {
        logging::warn(Target::server, "上传被拒：缺少 Id 字段");
        return refuse(1003, "Id not allowed temp", "缺少 Id 字段");
    }
    if (!file_name_) {
        logging::warn(Target::server, "上传被拒：无文件部分 (No file part), id={}", id_);
        return refuse(1001, "No file part", "无文件部分");
    }
    if (file_name_->empty()) {
        logging::warn(Target::server, "上传被拒：未选择文件 (空文件名), id={}", id_);
        return refuse(1002, "No selected file", "未选择文件");
    }
    if (!completed_) {
        logging::warn(Target::server, "上传被拒：无临时文件 (No file part), id={}", id_);
        return refuse(1001, "No file part", "无文件部分");
    }
    if (!allowed_file(*file_name_)) {
        logging::warn(Target::server, "上传被拒：文件类型不允许, id={}, filename={}", id_, *file_name_);
        return refuse(1003, "File type not allowed", "文件类型不允许");
    }
    clean_name_ = secure_filename(*file_name_);
    const auto kind = part_kind_of(type, media_type);
    if (!kind) {
        logging::warn(Target::server, "上传被拒：type/mediaType 组合不合法, id={}, type={}, mediaType={}", id_, type,
                      media_type);
        return refuse(1005, "mediaType not allowed temp", "type/mediaType 组合不合法");
    }
    logging::debug(Target::server, "收到上传 part: id={}, part={}, filename={}", id_, tag_of(*kind), clean_name_);

    const ArrivedPart part{completed_->path(), id_,       *kind,
                           origin_type,        clean_name_, video_time,
                           file_date,          store::PartHash{completed_->sha256, completed_->written}};
    return store_part(part);
}

http_api::FixedReply UploadConsumer::store_part(const ArrivedPart& part) {
    // Staging logs what failed. A file that it moved before a later step
    // failed is no longer at its temporary name, which then names nothing.
    const std::uint64_t bytes = completed_->written;
    store::CommitNote note;
    auto staged = context_.store->stage(folder_, part, ops_, &note);
    if (!staged) {
        // The phone reads only the code; the person sees the store's reason.
        reason_ = staged.error().message;
        return http_api::server_error();
    }
    completed_->moved_away();
    accepted_bytes_ = bytes;
    committed_item_ = note.counts_item;
    replaced_original_ = note.replaced_original;
    return http_api::json_reply(
        200, {{"code", 1}, {"filename", part.clean_name}, {"message", "File uploaded successfully"}});
}

}  // namespace

namespace {

// An upload refused before its body is read, told to the context's events.
http_api::FixedReply refused_at_once(const UploadContext& context, const http_api::BodyRequest& request,
                                     http_api::FixedReply reply, std::string_view reason) {
    if (context.events) {
        context.events->part_refused(UploadPeer{std::string(request.peer_address), std::string(request.user_agent)},
                                     "", reason);
    }
    return reply;
}

}  // namespace

std::variant<std::unique_ptr<http_api::BodyConsumer>, http_api::FixedReply> begin_upload(
    const UploadContext& context, const http_api::BodyRequest& request, const store::FileOps& ops) {
    auto boundary = boundary_of(request.content_type);
    if (!boundary) {
        return refused_at_once(context, request, http_api::FixedReply::text(400, boundary.error().message),
                               boundary.error().message);
    }
    const fs::path folder = context.app.folder();
    // A served folder exists; a folder without a guard (tests) is made here.
    if (!context.app.storage) {
        if (auto made = ops.make_directories(folder); !made) {
            logging::error(Target::server, "创建目录失败: {}", made.error().message);
            return refused_at_once(context, request, http_api::server_error(), "创建目录失败: " + made.error().message);
        }
    }
    // Never a write onto the disk underneath a mount point whose disk is gone:
    // the folder is opened once and confirmed through its descriptor, and
    // every write of the request goes through that descriptor, so a disk
    // that goes meanwhile cannot turn them to the folder now at the path.
    auto handle = context.store->folder_for_writes(folder);
    if (!handle) return refused_at_once(context, request, http_api::server_error(), "备份文件夹不能写入");
    // A body that cannot fit would fail while being written, after the phone
    // spent minutes sending it; it is refused before a byte of it is read,
    // with the reply of a failed write. Kept versions old enough yield room
    // first. Without a declared length, or when the room cannot be read, the
    // writes decide.
    if (request.content_length &&
        !context.store->room_for_upload(handle->path(), *request.content_length)) {
        return refused_at_once(context, request, http_api::server_error(), "备份磁盘空间不足");
    }
    auto ticket = context.app.transfers ? context.app.transfers->begin(http_api::TransferDirection::upload, "",
                                                               request.content_length)
                                    : http_api::TransferTicket();
    return std::make_unique<UploadConsumer>(
        context, std::move(*handle), *boundary, ops, std::move(ticket),
        UploadPeer{std::string(request.peer_address), std::string(request.user_agent)});
}

std::variant<std::unique_ptr<http_api::BodyConsumer>, http_api::FixedReply> begin_upload(
    const UploadContext& context, const http_api::BodyRequest& request) {
    return begin_upload(context, request, store::system_file_ops());
}

http_api::BodyConsumerFactory upload_route(UploadContext context) {
    return [context = std::move(context)](const http_api::BodyRequest& request) {
        return begin_upload(context, request);
    };
}

}  // namespace vantrel::upload

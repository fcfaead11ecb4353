#include "http_api/listing.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/database.h"
#include "catalogue/records.h"
#include "common/errno_error.h"
#include "common/hex.h"
#include "common/unicode.h"
#include "http_api/replies.h"
#include "logging/log.h"

namespace vantrel::http_api {

namespace {

// The record's members in ascending byte order of their keys, each with the
// query column it comes from. NULL is listed as "".
struct Member {
    std::string_view key;  // with quotes, colon and the separator before it
    int column;
};
constexpr std::array<Member, 7> record_members = {{
    {"{\"Id\":", 0},
    {",\"compressed\":", 5},
    {",\"fileDate\":", 6},
    {",\"imagePath\":", 2},
    {",\"originType\":", 1},
    {",\"videoPath\":", 3},
    {",\"videoTime\":", 4},
}};
constexpr std::size_t keys_size = [] {
    std::size_t total = 0;
    for (const auto& member : record_members) total += member.key.size();
    return total;
}();

constexpr std::string_view body_start = "{\"code\":1,\"fileList\":[";
constexpr std::string_view body_end = "]}";

// The most bytes a text of n bytes becomes, quotes included: every byte
// may become a six-byte escape.
constexpr std::size_t max_encoded_size(std::size_t n) { return 6 * n + 2; }

// Bytes that a JSON string cannot hold as they are (controls, quote,
// backslash) or that need the UTF-8 check (non-ASCII).
constexpr std::array<bool, 256> needs_care = [] {
    std::array<bool, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte) {
        table[byte] = byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80;
    }
    return table;
}();

// Writes `text` as a JSON string at `out`, exactly as json_reply writes it;
// returns the end. Room for max_encoded_size(text.size()) must be there.
char* write_json_string(char* out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t plain = 0;
    while (plain < text.size() && !needs_care[bytes[plain]]) ++plain;
    *out++ = '"';
    if (plain > 0) std::memcpy(out, text.data(), plain);
    out += plain;
    if (plain < text.size()) {
        if (!is_valid_utf8(text)) {
            // Rare: leave the replacement of ill-formed bytes to the JSON
            // library (a replacement is three bytes, below the bound).
            const std::string dumped =
                nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            std::memcpy(out - plain - 1, dumped.data(), dumped.size());
            return out - plain - 1 + dumped.size();
        }
        for (std::size_t i = plain; i < text.size(); ++i) {
            const unsigned char byte = bytes[i];
            if (byte >= 0x20 && byte != '"' && byte != '\\') {
                *out++ = static_cast<char>(byte);
                continue;
            }
            *out++ = '\\';
            switch (byte) {
                case '"': *out++ = '"'; break;
                case '\\': *out++ = '\\'; break;
                case '\b': *out++ = 'b'; break;
                case '\f': *out++ = 'f'; break;
                case '\n': *out++ = 'n'; break;
                case '\r': *out++ = 'r'; break;
                case '\t': *out++ = 't'; break;
                default:
                    *out++ = 'u';
                    *out++ = '0';
                    *out++ = '0';
                    *out++ = hex_digit(byte >> 4);
                    *out++ = hex_digit(byte);
            }
        }
    }
    *out++ = '"';
    return out;
}

char* write_raw(char* out, std::string_view text) {
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// The listing's bytes before they go to the body file, gathered into pieces
// so that a record is written in place and the file sees few large writes.
class PieceBuffer {
public:
    explicit PieceBuffer(BodyFileWriter& out) : out_(out), bytes_(piece_size) {}

    // Room for `more` bytes after the end; the pointer to write them to.
    Result<char*> room_for(std::size_t more) {
        if (bytes_.size() - used_ < more) {
            if (auto flushed = flush(); !flushed) return flushed.error();
            // A record larger than a piece gets a piece of its own size.
            if (bytes_.size() < more) bytes_.resize(more);
        }
        return bytes_.data() + used_;
    }
    // The bytes written through room_for() up to `end` now belong to the body.
    void written_to(const char* end) { used_ = static_cast<std::size_t>(end - bytes_.data()); }

    Status flush() {
        auto written = out_.append(std::string_view(bytes_.data(), used_));
        used_ = 0;
        return written;
    }

private:
    static constexpr std::size_t piece_size = 256 * 1024;
    BodyFileWriter& out_;
    std::vector<char> bytes_;
    std::size_t used_ = 0;
};

// The whole success body in `coding`, or the first error of the catalogue or
// of the body file. The records come from one statement, so the body shows
// one state of the catalogue even while others write to it. This is the one
// hot loop over the whole catalogue: each record's texts are written from
// SQLite's row in place.
Result<std::shared_ptr<const SharedBody>> encode_listing(catalogue::Connection& connection,
                                                         const std::filesystem::path& catalogue,
                                                         ContentCoding coding) {
    auto writer = BodyFileWriter::create(catalogue.parent_path(), coding);
    if (!writer) return writer.error();
    PieceBuffer body(*writer);
    auto start = body.room_for(body_start.size());
    if (!start) return start.error();
    body.written_to(write_raw(*start, body_start));

    std::string_view separator;
    auto listed = catalogue::for_each_listed_record(connection, [&](const catalogue::ListedRecord& values) -> Status {
        std::size_t row_bound = separator.size() + keys_size + 1;
        for (const auto value : values) row_bound += max_encoded_size(value.size());
        auto room = body.room_for(row_bound);
        if (!room) return room.error();
        char* out = write_raw(*room, separator);
        for (const auto& member : record_members) {
            out = write_raw(out, member.key);
            out = write_json_string(out, values[static_cast<std::size_t>(member.column)]);
        }
        *out++ = '}';
        body.written_to(out);
        separator = ",";
        return {};
    });
    if (!listed) return listed.error();
    auto end = body.room_for(body_end.size());
    if (!end) return end.error();
    body.written_to(write_raw(*end, body_end));
    if (auto flushed = body.flush(); !flushed) return flushed.error();
    return writer->finish();
}

}  // namespace

Result<std::shared_ptr<const SharedBody>> Listings::current_body(const std::filesystem::path& catalogue,
                                                                  ContentCoding coding) {
    FileIdentity identity{catalogue};
    if (struct stat info{}; stat(catalogue.c_str(), &info) == 0) {
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
    }
    if (!connection_ || identity != identity_) {
        for (auto& cached : cached_) cached = {};
        connection_.reset();
        auto opened = catalogue::open_for_reading(catalogue);
        if (!opened) return opened.error();
        connection_.emplace(std::move(*opened));
        // Opening may have created the file.
        if (struct stat info{}; stat(catalogue.c_str(), &info) == 0) {
            identity.device = info.st_dev;
            identity.inode = info.st_ino;
        }
        identity_ = identity;
    }
    // Read before the listing: a change committed in between makes the next
    // listing encode again rather than keep a stale one.
    auto version = connection_->query_int64("PRAGMA data_version");
    if (!version) return version.error();
    Cached& cached = cached_[static_cast<std::size_t>(coding)];
    if (auto shared = cached.body.lock(); shared && *version == cached.data_version) return shared;

    auto encoded = encode_listing(*connection_, catalogue, coding);
    // The pages read and the sorter's memory are not kept between listings.
    connection_->release_memory();
    if (!encoded) return encoded.error();
    cached = {*encoded, *version};
    return std::move(*encoded);
}

FixedReply Listings::get(const AppState& state, ContentCoding coding) {
    Result<std::shared_ptr<const SharedBody>> body = Error{};
    if (const auto condition = state.storage ? state.storage->check() : platform::StorageCondition::writable;
        platform::is_away(condition)) {
        // Another disk in the backup's place lists nothing of its own either.
        body = Error{condition == platform::StorageCondition::foreign ? "这不是原来的备份磁盘" : "备份磁盘已断开"};
        // The catalogue of the disk that went away is not held open: its
        // unmount can finish.
        std::lock_guard lock(mutex_);
        connection_.reset();
    } else {
        std::lock_guard lock(mutex_);
        body = current_body(state.catalogue_path(), coding);
        if (!body) connection_.reset();  // the next listing starts afresh
    }
    if (!body) {
        logging::error(logging::Target::server, "获取数据失败: {}", body.error().message);
        return json_reply(200, {{"code", 1007}, {"error", "Failed to fetch data"}});
    }
    FixedReply reply = FixedReply::json(200, {});
    reply.shared_body = std::move(*body);
    // Caches between the phone and the server keep the two codings apart.
    reply.headers.emplace_back("vary", "accept-encoding");
    if (coding == ContentCoding::gzip) reply.headers.emplace_back("content-encoding", "gzip");
    return reply;
}

}  // namespace vantrel::http_api

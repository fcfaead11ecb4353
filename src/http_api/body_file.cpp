#include "http_api/body_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "common/errno_error.h"
#include "common/unique_fd.h"
#include "common/file_io.h"

namespace vantrel::http_api {

namespace fs = std::filesystem;

namespace {

// Coded bytes gathered before each write to the file.
constexpr std::size_t coded_piece_size = 256 * 1024;

// The fastest level: a listing's keys and names repeat so much that it still
// shrinks about tenfold, and the listing is coded on a request's time.
constexpr int gzip_level = Z_BEST_SPEED;
// 15 window bits plus 16: a gzip header and trailer around the deflate data.
constexpr int gzip_window_bits = 15 + 16;
constexpr int zlib_memory_level = 8;

// A file in `dir` that has no name, so that nothing is left if the process
// dies: O_TMPFILE where the file system has it, else a name removed at once.
Result<UniqueFd> unnamed_file_in(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid()) return fd;
    std::string name = (dir / ".vantrel-body-XXXXXX").string();
    fd = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid()) return errno_error(errno).with_context(dir.string());
    ::unlink(name.c_str());
    return fd;
}

Result<UniqueFd> unnamed_file(const fs::path& preferred_dir) {
    auto preferred = unnamed_file_in(preferred_dir);
    if (preferred) return preferred;
    std::error_code ec;
    const fs::path temporary = fs::temp_directory_path(ec);
    if (ec) return preferred.error();
    return unnamed_file_in(temporary);
}

// The finished body: the file mapped read-only and shared.
class MappedFileBody final : public SharedBody {
public:
    MappedFileBody(const char* data, std::size_t size) : data_(data), size_(size) {}
    MappedFileBody(const MappedFileBody&) = delete;
    MappedFileBody& operator=(const MappedFileBody&) = delete;
    ~MappedFileBody() override { ::munmap(const_cast<char*>(data_), size_); }

    std::string_view bytes() const override { return {data_, size_}; }

    // The pages stay in the page cache; only this process's hold on them
    // goes, and a later read maps them again.
    void release_resident() const override { (void)::madvise(const_cast<char*>(data_), size_, MADV_DONTNEED); }

private:
    const char* data_;
    std::size_t size_;
};

Error zlib_error(int code, const z_stream& stream) {
    return Error{std::string("gzip: ") + (stream.msg ? stream.msg : zError(code)), code};
}

}  // namespace

struct BodyFileWriter::State {
    UniqueFd fd;
    ContentCoding coding = ContentCoding::identity;
    z_stream stream{};
    bool stream_open = false;
    std::vector<unsigned char> coded;

    ~State() {
        if (stream_open) deflateEnd(&stream);
    }

    // Runs the coder over `bytes` with `flush`, writing out each full piece.
    Status deflate_and_write(std::string_view bytes, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream.avail_in = static_cast<uInt>(bytes.size());
        for (;;) {
            stream.next_out = coded.data();
            stream.avail_out = static_cast<uInt>(coded.size());
            const int rc = deflate(&stream, flush);
            if (rc == Z_STREAM_ERROR) return zlib_error(rc, stream);
            const std::size_t produced = coded.size() - stream.avail_out;
            if (produced > 0) {
                const std::string_view piece(reinterpret_cast<const char*>(coded.data()), produced);
                if (auto written = write_all(fd.get(), piece); !written) return written;
            }
            if (flush == Z_FINISH ? rc == Z_STREAM_END : stream.avail_out != 0) return {};
        }
    }
};

BodyFileWriter::BodyFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
BodyFileWriter::BodyFileWriter(BodyFileWriter&&) noexcept = default;
BodyFileWriter& BodyFileWriter::operator=(BodyFileWriter&&) noexcept = default;
BodyFileWriter::~BodyFileWriter() = default;

Result<BodyFileWriter> BodyFileWriter::create(const fs::path& preferred_dir, ContentCoding coding) {
    auto fd = unnamed_file(preferred_dir);
    if (!fd) return fd.error().with_context("temporary file for a reply body");
    auto state = std::make_unique<State>();
    state->fd = std::move(*fd);
    state->coding = coding;
    if (coding == ContentCoding::gzip) {
        const int rc = deflateInit2(&state->stream, gzip_level, Z_DEFLATED, gzip_window_bits, zlib_memory_level,
                                    Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) return zlib_error(rc, state->stream);
        state->stream_open = true;
        state->coded.resize(coded_piece_size);
    }
    return BodyFileWriter(std::move(state));
}

Status BodyFileWriter::append(std::string_view bytes) {
    if (state_->coding == ContentCoding::identity) return write_all(state_->fd.get(), bytes);
    // zlib counts input in 32 bits.
    constexpr std::size_t most = 1u << 30;
    while (!bytes.empty()) {
        const std::string_view part = bytes.substr(0, most);
        if (auto coded = state_->deflate_and_write(part, Z_NO_FLUSH); !coded) return coded;
        bytes.remove_prefix(part.size());
    }
    return {};
}

Result<std::shared_ptr<const SharedBody>> BodyFileWriter::finish() {
    auto state = std::move(state_);
    if (state->coding == ContentCoding::gzip) {
        if (auto ended = state->deflate_and_write({}, Z_FINISH); !ended) return ended.error();
    }
    struct stat info {};
    if (::fstat(state->fd.get(), &info) != 0) return errno_error(errno).with_context("fstat");
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size == 0) return std::shared_ptr<const SharedBody>(std::make_shared<MappedFileBody>(nullptr, 0));
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, state->fd.get(), 0);
    if (data == MAP_FAILED) return errno_error(errno).with_context("mmap");
    // The mapping keeps the file; the descriptor closes with the state.
    return std::shared_ptr<const SharedBody>(std::make_shared<MappedFileBody>(static_cast<const char*>(data), size));
}

}  // namespace vantrel::http_api

// An incremental multipart/form-data reader without I/O: fed the body in
// pieces of any size, it reports parts through `MultipartEvents`. File
// content is handed on as views into the fed pieces; text parts are collected
// whole (up to a cap) and decoded to UTF-8. Failures are reported once as an
// error event. One reader belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantrel::upload {

// The headers of one part that the upload looks at.
struct PartHeaders {
    std::optional<std::string> name;      // form-data name; absent when not given
    // filename* decoded, else filename with its %22, %0D and %0A decoded
    // once (the form encoding of a quote, CR and LF); absent when not given.
    std::optional<std::string> filename;
    std::string content_type;             // as sent, empty when not given
};

// How the reader should deliver a part's content.
enum class PartMode { stream, text };

class MultipartEvents {
public:
    virtual ~MultipartEvents() = default;
    // A part's header block was read; the answer chooses how its content comes.
    virtual PartMode on_part_begin(const PartHeaders& headers) = 0;
    // Content of a streamed part, in order; the view lives only for the call.
    virtual void on_part_data(std::string_view chunk) = 0;
    // A streamed part ended completely.
    virtual void on_part_end() = 0;
    // A text part, read whole and decoded to UTF-8 with its charset.
    virtual void on_text_part(const PartHeaders& headers, std::string value) = 0;
    // The closing boundary was read; what follows is ignored.
    virtual void on_body_end() = 0;
    // The body is malformed, passed a cap, or ended early. Nothing follows.
    virtual void on_error(const std::string& message) = 0;
};

struct MultipartLimits {
    std::size_t header_block = 16 * 1024;  // one part's header lines, blank line included
    std::size_t text_part = 1024 * 1024;   // the content of one text part
};

// The boundary of a Content-Type of multipart/form-data, or an error text
// fit for a 400 reply. Boundaries of 1 to 70 characters are accepted.
Result<std::string> boundary_of(std::string_view content_type);

// Decodes `bytes` from the named charset (utf-8 by default, us-ascii,
// iso-8859-1/latin1) to valid UTF-8; unknown charsets are read as UTF-8.
std::string decode_text(std::string_view bytes, std::string_view content_type);

class MultipartReader {
public:
    MultipartReader(std::string boundary, MultipartEvents& events, MultipartLimits limits = {});

    // The next bytes of the body.
    void feed(std::string_view piece);
    // The body ended; an error event follows unless the closing boundary was read.
    void finish();
    // The body broke off for a reason outside the reader.
    void fail(const std::string& message);

    [[nodiscard]] bool done() const { return state_ == State::epilogue || state_ == State::failed; }

private:
    enum class State { preamble, after_boundary, headers, body, epilogue, failed };

    // Consumes what it can of `data`; returns how many bytes were consumed.
    std::size_t run(std::string_view data);
    std::size_t scan_for_delimiter(std::string_view data, bool in_part);
    std::size_t read_boundary_line(std::string_view data);
    std::size_t read_headers(std::string_view data);
    void emit_content(std::string_view content);
    void end_part();
    void report(const std::string& message);

    std::string delimiter_;  // CRLF "--" boundary
    MultipartEvents& events_;
    MultipartLimits limits_;
    State state_ = State::preamble;
    std::string carry_;  // bytes that need more input before they can be consumed
    std::size_t header_scanned_ = 0;  // bytes of carry_ already searched for the header end
    PartHeaders part_;
    PartMode mode_ = PartMode::stream;
    std::string text_;
};

}  // namespace vantrel::upload

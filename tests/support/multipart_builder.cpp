/*
 * Appends finished parts to one string and adds the closing boundary only when the body is asked
 * for. text() and file() just compose header lines, and raw_part() does all the framing.
 */
#include "support/multipart_builder.h"

namespace vantrel::testing {

MultipartBuilder::MultipartBuilder(std::string boundary) : boundary_(std::move(boundary)) {}

MultipartBuilder& MultipartBuilder::text(std::string_view name, std::string_view value) {
    return raw_part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"", value);
}

MultipartBuilder& MultipartBuilder::file(std::string_view name, std::optional<std::string_view> filename,
                                         std::string_view content, std::string_view content_type) {
    std::string headers = "Content-Disposition: form-data; name=\"" + std::string(name) + "\"";
    if (filename) headers += "; filename=\"" + std::string(*filename) + "\"";
    headers += "\r\nContent-Type: " + std::string(content_type);
    return raw_part(headers, content);
}

// With boundary "B", header "H" and content "c" this adds "--B\r\nH\r\n\r\nc\r\n". The last line
// break belongs to the framing, not to the content.
MultipartBuilder& MultipartBuilder::raw_part(std::string_view header_lines, std::string_view content) {
    parts_ += "--" + boundary_ + "\r\n";
    parts_ += header_lines;
    parts_ += "\r\n\r\n";
    parts_ += content;
    parts_ += "\r\n";
    return *this;
}

// Leaves parts_ as it is, so more parts can be added after a call.
std::string MultipartBuilder::body(bool closed) const {
    return closed ? parts_ + "--" + boundary_ + "--\r\n" : parts_;
}

// An absent optional leaves its field out entirely, whereas an empty string would send the field
// with no value.
MultipartBuilder item_part_body(const ItemPart& part) {
    MultipartBuilder builder;
    builder.text("Id", part.id).text("type", part.type).text("mediaType", part.media_type);
    if (part.origin_type) builder.text("originType", *part.origin_type);
    if (part.video_time) builder.text("videoTime", *part.video_time);
    if (part.file_date) builder.text("fileDate", *part.file_date);
    builder.file("file", part.filename, part.content);
    return builder;
}

}  // namespace vantrel::testing

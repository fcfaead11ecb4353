// Builds multipart/form-data bodies for upload tests: text fields, file parts
// (with or without a filename), raw part text for malformed cases, and the
// usual field set of one item part.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::testing {

class MultipartBuilder {
public:
    explicit MultipartBuilder(std::string boundary = "vantrel-test-boundary-7MA4YWxkTrZu0gW");

    MultipartBuilder& text(std::string_view name, std::string_view value);
    // A file part; `filename` absent leaves the parameter out.
    MultipartBuilder& file(std::string_view name, std::optional<std::string_view> filename, std::string_view content,
                           std::string_view content_type = "application/octet-stream");
    // A part given by its header lines (without the blank line) and content.
    MultipartBuilder& raw_part(std::string_view header_lines, std::string_view content);

    // The body with its closing boundary; `closed` false leaves it out.
    std::string body(bool closed = true) const;
    std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }
    const std::string& boundary() const { return boundary_; }

private:
    std::string boundary_;
    std::string parts_;
};

// The fields the phone app sends with one part of an item.
struct ItemPart {
    std::string id = "item-1";
    std::string type = "1";       // "1" full size, "2" preview
    std::string media_type = "1";  // "1" image, "2" video
    std::optional<std::string> origin_type = "1";
    std::optional<std::string> video_time;
    std::optional<std::string> file_date = "1700000000";
    std::string filename = "IMG_0001.JPG";
    std::string content = "image bytes";
};

// The body of one upload of `part`: fields first, the file last.
MultipartBuilder item_part_body(const ItemPart& part);

}  // namespace vantrel::testing

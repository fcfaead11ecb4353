/*
 * Turns a request body that arrives in arbitrary pieces into part events. feed() drives run(),
 * which repeats the step of the current state until a step neither consumes bytes nor changes the
 * state; what is left waits in carry_ for the next piece. A body goes from preamble through
 * after_boundary, headers and body, back to after_boundary for a further part, and to epilogue at
 * the closing boundary. A broken rule goes through report() to failed, and in both end states
 * later calls do nothing. The helpers before the class parse header values and bring names and
 * text to UTF-8.
 */
#include "upload/multipart_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/unicode.h"

namespace vantrel::upload {

namespace {

constexpr std::size_t max_boundary_length = 70;
// Blanks allowed after a boundary before its line break (transport padding).
constexpr std::size_t max_boundary_padding = 64;
// How much of a new piece joins the carried bytes at a time: enough to get
// past a split delimiter or header block, little enough to stay a small copy.
constexpr std::size_t carry_step = 4096;

constexpr std::string_view bad_content_type = "Content-Type must be multipart/form-data with a boundary";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into `text`, so it must not outlive it. CR and LF do not count as blanks.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

struct Parameter {
    std::string key;  // ASCII lower case
    std::string value;
};

// A header value of the form `type; key=value; key="quoted \" value"`.
struct HeaderValue {
    std::string type;  // ASCII lower case
    std::vector<Parameter> parameters;

    // The first of several parameters with the same key wins. `key` must be in lower case, as the
    // stored keys are, and the pointer is good only as long as this object.
    const std::string* find(std::string_view key) const {
        for (const auto& parameter : parameters) {
            if (parameter.key == key) return &parameter.value;
        }
        return nullptr;
    }
};

// At the top of each turn `pos` stands on a ";" or is npos, so every turn moves forward and the
// loop ends. Malformed text is no error: a parameter without "=" gets an empty value, one without
// a name is dropped, and an unclosed quote runs to the end of the text.
HeaderValue parse_header_value(std::string_view text) {
    HeaderValue result;
    std::size_t pos = text.find(';');
    result.type = ascii_lowercase(trim(text.substr(0, pos)));
    while (pos != std::string_view::npos && pos < text.size()) {
        ++pos;  // past ";"
        while (pos < text.size() && is_blank(text[pos])) ++pos;
        const std::size_t key_end = text.find_first_of("=;", pos);
        Parameter parameter;
        // With key_end at npos the length wraps to a huge number, which substr() cuts to what is
        // left; the same holds for value_end below.
        parameter.key = ascii_lowercase(trim(text.substr(pos, key_end - pos)));
        if (key_end == std::string_view::npos || text[key_end] == ';') {
            pos = key_end;
            if (!parameter.key.empty()) result.parameters.push_back(std::move(parameter));
            continue;
        }
        pos = key_end + 1;
        while (pos < text.size() && is_blank(text[pos])) ++pos;
        if (pos < text.size() && text[pos] == '"') {
            ++pos;
            // A ";" inside the quotes belongs to the value, so the next one is searched for only
            // after the closing quote: `"a;b"` gives a;b, and `"a\"b"` gives a"b.
            while (pos < text.size() && text[pos] != '"') {
                // Senders do not escape the backslashes of a Windows path, so a
                // backslash escapes only a quote or another backslash.
                if (text[pos] == '\\' && pos + 1 < text.size() && (text[pos + 1] == '"' || text[pos + 1] == '\\')) ++pos;
                parameter.value.push_back(text[pos]);
                ++pos;
            }
            pos = text.find(';', pos);  // anything between the closing quote and ";" is dropped
        } else {
            const std::size_t value_end = text.find(';', pos);
            parameter.value = std::string(trim(text.substr(pos, value_end - pos)));
            pos = value_end;
        }
        if (!parameter.key.empty()) result.parameters.push_back(std::move(parameter));
    }
    return result;
}

// Latin-1 bytes equal the code points U+0000 to U+00FF, so a byte from 0x80 up becomes exactly
// two: 0xE9 (é) gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}

// Expects lower case. The ASCII labels belong here because ASCII is the lower half of Latin-1.
bool is_latin1_label(std::string_view charset) {
    return charset == "iso-8859-1" || charset == "iso8859-1" || charset == "iso_8859-1" || charset == "latin1" ||
           charset == "l1" || charset == "us-ascii" || charset == "ascii";
}

std::string decode_charset(std::string_view bytes, std::string_view charset) {
    return is_latin1_label(charset) ? latin1_to_utf8(bytes) : to_valid_utf8(bytes);
}

// An extended parameter value: charset "'" language "'" percent-encoded bytes.
std::optional<std::string> decode_extended_value(std::string_view text) {
    // The language between the two quotes is ignored: `iso-8859-1'en'%E9` gives the byte 0xE9, and
    // from it é in UTF-8.
    const std::size_t first = text.find('\'');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = text.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string charset = ascii_lowercase(text.substr(0, first));
    // Unlike decode_charset(), this refuses an unknown charset, so that parse_part_headers() keeps
    // the plain filename instead of a guessed one.
    if (charset != "utf-8" && charset != "utf8" && !is_latin1_label(charset)) return std::nullopt;
    const auto bytes = percent_decode(text.substr(second + 1), StrayPercent::reject);
    if (!bytes) return std::nullopt;
    return decode_charset(*bytes, charset);
}

// A plain filename as browsers and HTTP libraries send it: the HTML form
// encoding writes a quote, CR and LF as %22, %0D and %0A. Those three are
// decoded, once; every other "%" stays, since names with a "%" of their own
// are sent as they are.
std::string decode_form_filename(std::string_view sent) {
    std::string name;
    name.reserve(sent.size());
    for (std::size_t pos = 0; pos < sent.size(); ++pos) {
        // Two characters must follow the "%"; a name that ends in "%2" keeps it as it is.
        if (sent[pos] == '%' && pos + 2 < sent.size()) {
            const std::string escape = ascii_lowercase(sent.substr(pos + 1, 2));
            const char decoded = escape == "22" ? '"' : escape == "0d" ? '\r' : escape == "0a" ? '\n' : '\0';
            if (decoded != '\0') {
                name.push_back(decoded);
                // Steps over the two digits, so decoded text is not looked at again. In "%2522"
                // the "25" is none of the three, so the "%" is copied and "2522" follows
                // unchanged.
                pos += 2;
                continue;
            }
        }
        name.push_back(sent[pos]);
    }
    return name;
}

// The interesting headers of one part's header block (without the blank line).
Result<PartHeaders> parse_part_headers(std::string_view block) {
    PartHeaders headers;
    // Gathered first and interpreted afterwards, because a folded line can still extend the last
    // value.
    std::vector<std::pair<std::string, std::string>> fields;
    while (!block.empty()) {
        const std::size_t end = block.find("\r\n");
        const std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
        // A blank at the start of the very first line has no field to continue; that line must
        // pass the colon check like any other.
        if (!line.empty() && is_blank(line.front()) && !fields.empty()) {
            fields.back().second += ' ';  // a folded line continues the previous field
            fields.back().second += trim(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return Error{"malformed part header line"};
        fields.emplace_back(ascii_lowercase(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    for (const auto& [field, value] : fields) {
        if (field == "content-type") {
            headers.content_type = value;
        } else if (field == "content-disposition") {
            const HeaderValue disposition = parse_header_value(value);
            if (const auto* name = disposition.find("name")) headers.name = to_valid_utf8(*name);
            if (const auto* filename = disposition.find("filename")) {
                headers.filename = to_valid_utf8(decode_form_filename(*filename));
            }
            // Looked up after the plain filename, whatever their order in the header: a decodable
            // filename* wins, a broken one leaves the plain name standing.
            if (const auto* extended = disposition.find("filename*")) {
                if (auto decoded = decode_extended_value(*extended)) headers.filename = std::move(*decoded);
            }
        }
    }
    return headers;
}

}  // namespace

// Only the type and the keys are lowercased. The boundary keeps its case, since the reader
// compares it with the body byte for byte.
Result<std::string> boundary_of(std::string_view content_type) {
    const HeaderValue value = parse_header_value(content_type);
    if (value.type != "multipart/form-data") return Error{std::string(bad_content_type)};
    const std::string* boundary = value.find("boundary");
    if (boundary == nullptr || boundary->empty() || boundary->size() > max_boundary_length) {
        return Error{std::string(bad_content_type)};
    }
    return *boundary;
}

std::string decode_text(std::string_view bytes, std::string_view content_type) {
    const HeaderValue value = parse_header_value(content_type);
    const std::string* charset = value.find("charset");
    // The lowercased string is a temporary that lives until the call returns; a view of it stored
    // in a variable first would dangle.
    return decode_charset(bytes, charset == nullptr ? std::string_view{} : ascii_lowercase(*charset));
}

MultipartReader::MultipartReader(std::string boundary, MultipartEvents& events, MultipartLimits limits)
    : delimiter_("\r\n--" + boundary), events_(events), limits_(limits) {
    // The first boundary may open the body without a line break before it;
    // a virtual one lets a single delimiter search find every boundary.
    carry_ = "\r\n";
}

void MultipartReader::feed(std::string_view piece) {
    // Bytes held back from earlier pieces are completed with the start of
    // this one; once they are consumed the rest is read in place.
    while (!carry_.empty() && !piece.empty() && !done()) {
        const std::size_t take = std::min(piece.size(), carry_step);
        carry_.append(piece.substr(0, take));
        piece.remove_prefix(take);
        carry_.erase(0, run(carry_));
    }
    // fail() may have ended the reader between two pieces, with bytes still held in carry_.
    if (done()) {
        carry_.clear();
        return;
    }
    if (carry_.empty() && !piece.empty()) {
        const std::size_t used = run(piece);
        // Copied, because the bytes behind `piece` belong to the caller and are not kept past this
        // call.
        if (!done()) carry_.assign(piece.substr(used));
    }
}

void MultipartReader::finish() {
    if (done()) return;
    report("multipart body ended before its closing boundary");
}

// Once the closing boundary was read, a connection that breaks off no longer matters, and after a
// failure only the first message counts.
void MultipartReader::fail(const std::string& message) {
    if (done()) return;
    report(message);
}

std::size_t MultipartReader::run(std::string_view data) {
    std::size_t pos = 0;
    while (true) {
        const State before = state_;
        const std::string_view rest = data.substr(pos);
        std::size_t used = 0;
        switch (state_) {
            case State::preamble: used = scan_for_delimiter(rest, false); break;
            case State::body: used = scan_for_delimiter(rest, true); break;
            case State::after_boundary: used = read_boundary_line(rest); break;
            case State::headers: used = read_headers(rest); break;
            case State::epilogue:
            // Everything after the end counts as consumed, so feed() carries nothing over.
            case State::failed: return data.size();
        }
        pos += used;
        // Neither progress nor a change of state: the rest needs more input.
        if (used == 0 && state_ == before) return pos;
    }
}

std::size_t MultipartReader::scan_for_delimiter(std::string_view data, bool in_part) {
    const void* found = ::memmem(data.data(), data.size(), delimiter_.data(), delimiter_.size());
    if (found != nullptr) {
        const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - data.data());
        if (in_part) {
            emit_content(data.substr(0, at));
            // A text part over its cap fails inside emit_content(). Without this check end_part()
            // would still deliver it, and the state set below would overwrite `failed`.
            if (state_ == State::failed) return data.size();
            end_part();
        }
        state_ = State::after_boundary;
        return at + delimiter_.size();
    }
    // Hold back a tail that may be the start of a delimiter split across pieces.
    std::size_t keep_from = data.size();
    // At most the delimiter's length less one is held back. For the boundary AB the delimiter has
    // 6 bytes, so with 10 bytes of data the search starts at 10 - 6 + 1 = 5. The leftmost match is
    // the longest possible start, so it must be the one kept.
    const std::size_t earliest = data.size() >= delimiter_.size() ? data.size() - delimiter_.size() + 1 : 0;
    for (std::size_t i = earliest; i < data.size(); ++i) {
        if (data[i] == '\r' && delimiter_.compare(0, data.size() - i, data.substr(i)) == 0) {
            keep_from = i;
            break;
        }
    }
    if (in_part) emit_content(data.substr(0, keep_from));
    return state_ == State::failed ? data.size() : keep_from;
}

std::size_t MultipartReader::read_boundary_line(std::string_view data) {
    // Returning 0 with the state unchanged makes run() stop and wait for more bytes.
    if (data.size() < 2) return 0;
    if (data.substr(0, 2) == "--") {
        // Set before the event, so done() is already true inside on_body_end().
        state_ = State::epilogue;
        events_.on_body_end();
        return 2;
    }
    std::size_t pos = 0;
    while (pos < data.size() && is_blank(data[pos])) ++pos;
    // Tested before waiting for more input, so endless blanks fail at the 65th instead of growing
    // carry_.
    if (pos > max_boundary_padding) {
        report("malformed multipart boundary line");
        return data.size();
    }
    if (data.size() - pos < 2) return 0;
    if (data.substr(pos, 2) != "\r\n") {
        report("malformed multipart boundary line");
        return data.size();
    }
    state_ = State::headers;
    // The count is relative to the first byte of the new header block.
    header_scanned_ = 0;
    return pos + 2;
}

std::size_t MultipartReader::read_headers(std::string_view data) {
    if (data.size() < 2) return 0;
    std::size_t block_end = std::string_view::npos;
    std::size_t consumed = 0;
    // An empty block has a single CRLF; the search for a double one would run on into the part's
    // content.
    if (data.substr(0, 2) == "\r\n") {
        block_end = 0;  // no header lines at all
        consumed = 2;
    } else {
        // The end mark may be split across pieces, so the last three searched bytes are searched
        // again: after 100 bytes ending in CR LF CR, the search from 97 finds it once the LF
        // arrives.
        const std::size_t from = header_scanned_ >= 3 ? header_scanned_ - 3 : 0;
        const std::size_t at = data.find("\r\n\r\n", from);
        if (at != std::string_view::npos) {
            block_end = at;
            consumed = at + 4;
        }
    }
    if (block_end == std::string_view::npos) {
        // At the cap without an end mark, at least one more byte would be needed, so the block is
        // bound to exceed it.
        if (data.size() >= limits_.header_block) {
            report("multipart part header block too large");
            return data.size();
        }
        header_scanned_ = data.size();
        return 0;
    }
    // One large piece can hold the whole block, so the end may be found beyond the cap.
    if (consumed > limits_.header_block) {
        report("multipart part header block too large");
        return data.size();
    }
    auto headers = parse_part_headers(data.substr(0, block_end));
    if (!headers) {
        report(headers.error().message);
        return data.size();
    }
    // Kept for the whole part, because end_part() needs its content type and hands it to
    // on_text_part().
    part_ = std::move(*headers);
    text_.clear();
    mode_ = events_.on_part_begin(part_);
    state_ = State::body;
    return consumed;
}

// Empty content is not passed on, so an empty streamed file has no data event between its begin
// and end. The cap is tested before appending; text of exactly that size is accepted.
void MultipartReader::emit_content(std::string_view content) {
    if (content.empty()) return;
    if (mode_ == PartMode::stream) {
        events_.on_part_data(content);
        return;
    }
    if (text_.size() + content.size() > limits_.text_part) {
        report("multipart text part too large");
        return;
    }
    text_.append(content);
}

void MultipartReader::end_part() {
    if (mode_ == PartMode::stream) {
        events_.on_part_end();
    } else {
        // Decoded only when complete, since a multi-byte character may be split across pieces.
        std::string value = decode_text(text_, part_.content_type);
        text_.clear();
        events_.on_text_part(part_, std::move(value));
    }
}

// The state changes first, so done() is true inside on_error() and no second error can follow. The
// parsing steps then return data.size() to drop the rest.
void MultipartReader::report(const std::string& message) {
    state_ = State::failed;
    events_.on_error(message);
}

}  // namespace vantrel::upload

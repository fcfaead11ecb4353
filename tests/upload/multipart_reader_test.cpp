/*
 * Tests the multipart reader by turning its callbacks into one string and comparing that with a
 * literal. Transcript records the events, and read_in_pieces feeds a body cut at chosen offsets,
 * with read_whole as the case of no cuts. A test can therefore state the expected events once and
 * demand the same string from other splits. Later tests cover large random content, content passed
 * on without copying, size caps, a failure reported from outside, and reading the boundary from a
 * content type. Each Transcript is declared before its reader, so it outlives the reader that
 * reports to it.
 */
#include "upload/multipart_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "support/multipart_builder.h"

namespace vantrel::upload {
namespace {

using testing::MultipartBuilder;

// Writes the events as one transcript; consecutive content chunks are merged
// so that any split of the body gives the same text.
class Transcript : public MultipartEvents {
public:
    PartMode on_part_begin(const PartHeaders& headers) override {
        close_data();
        out += "begin(" + headers.name.value_or("<none>") + "|" + headers.filename.value_or("<none>") + "|" +
               headers.content_type + ")";
        const bool file = headers.filename.has_value();
        return file ? PartMode::stream : PartMode::text;
    }
    // The bracket opens on the first chunk only, so "JP" followed by "EG" gives data[JPEG], the
    // same as one chunk "JPEG".
    void on_part_data(std::string_view chunk) override {
        if (!in_data_) out += "data[";
        in_data_ = true;
        out += chunk;
        // Keeps the view itself, not a copy, so that a test can see which memory it points into.
        // It is valid only while the fed body lives.
        last_chunk = chunk;
    }
    // A file without content has had no chunk, so it leaves no brackets: "begin(...)end;".
    void on_part_end() override { close_data(), out += "end;"; }
    void on_text_part(const PartHeaders& headers, std::string value) override {
        out += "text:" + value + ";";
        (void)headers;
    }
    void on_body_end() override { close_data(), out += "body_end;"; }
    void on_error(const std::string& message) override { close_data(), out += "error:" + message + ";"; }

    std::string out;
    std::string_view last_chunk;

private:
    // Called ahead of whatever event follows the content. It does nothing when no bracket is open,
    // so events without data before them can call it too.
    void close_data() {
        if (in_data_) out += "]";
        in_data_ = false;
    }
    bool in_data_ = false;
};

// The cuts are offsets from the start of the body, in rising order and no greater than its size.
// For 8 bytes, cuts {2, 5} feed bytes 0-1, 2-4 and 5-7. finish() comes after the last piece, which
// is what lets the reader report a body that broke off early.
std::string read_in_pieces(const std::string& boundary, std::string_view body, const std::vector<std::size_t>& cuts,
                           MultipartLimits limits = {}) {
    Transcript events;
    MultipartReader reader(boundary, events, limits);
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        reader.feed(body.substr(from, cut - from));
        from = cut;
    }
    // Feeds the rest after the last cut, or the whole body when there are no cuts. With a cut at
    // the very end this is an empty piece.
    reader.feed(body.substr(from));
    reader.finish();
    return events.out;
}

std::string read_whole(const std::string& boundary, std::string_view body, MultipartLimits limits = {}) {
    return read_in_pieces(boundary, body, {}, limits);
}

// Each row pairs a body with its full transcript, so a missing, extra or reordered event fails as
// well as a wrong value. In the first row the file content ends in "\r\n--Xy" and the real
// delimiter "\r\n--XyZ--" follows at once. The reader has matched six bytes when it meets "\r"
// instead of "Z"; it must hand those six back as content and start matching again at that same
// "\r".
TEST(MultipartReader, ReadsTheBodiesOfTheTable) {
    const std::string b = "XyZ";
    const std::string open = "--" + b + "\r\n";
    const std::string next = "\r\n--" + b + "\r\n";
    // There is no line break after the final "--", so most rows also show that the closing
    // boundary is recognised when the body stops right there.
    const std::string close = "\r\n--" + b + "--";
    const struct {
        std::string label;
        std::string body;
        std::string expected;
    } cases[] = {
        {"text and file", open + "Content-Disposition: form-data; name=\"Id\"\r\n\r\n42" + next +
                              "Content-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n"
                              "Content-Type: image/jpeg\r\n\r\nJPEG\r\n--XyYnot\r\n--Xy" + close + "\r\n",
         "begin(Id|<none>|)text:42;begin(file|a.jpg|image/jpeg)data[JPEG\r\n--XyYnot\r\n--Xy]end;body_end;"},
        {"preamble and epilogue", "preamble text\r\n" + open + "Content-Disposition: form-data; name=a\r\n\r\nv" +
                                      close + "\r\nepilogue --XyZ-- more",
         "begin(a|<none>|)text:v;body_end;"},
        {"quoted values with escapes", open + "content-disposition: form-data; name=\"a\\\"b\"; filename=\"c\\\\d;e.jpg\"\r\n\r\nx" + close,
         "begin(a\"b|c\\d;e.jpg|)data[x]end;body_end;"},
        {"backslashes of a windows path stay", open + "content-disposition: form-data; name=file; filename=\"C:\\Users\\me\\photo 1.jpg\"\r\n\r\nx" + close,
         "begin(file|C:\\Users\\me\\photo 1.jpg|)data[x]end;body_end;"},
        {"extended filename wins", open + "Content-Disposition: form-data; name=file; filename*=UTF-8''%E7%85%A7.jpg; filename=\"plain.jpg\"\r\n\r\nx" + close,
         "begin(file|\xE7\x85\xA7.jpg|)data[x]end;body_end;"},
        // Browsers and HTTP libraries send a quote and a line break in a
        // plain filename as %22, %0D and %0A: those three are decoded, once,
        // and every other "%" stays as sent.
        {"percent-encoded quote and line break", open + "Content-Disposition: form-data; name=file; filename=\"say%22hi%22 %0d%0A%0D.jpg\"\r\n\r\nx" + close,
         "begin(file|say\"hi\" \r\n\r.jpg|)data[x]end;body_end;"},
        {"percent-encoded quote in a token", open + "Content-Disposition: form-data; name=file; filename=a%22b.jpg\r\n\r\nx" + close,
         "begin(file|a\"b.jpg|)data[x]end;body_end;"},
        {"decoded once only", open + "Content-Disposition: form-data; name=file; filename=\"a%2522%250A%%22.jpg\"\r\n\r\nx" + close,
         "begin(file|a%2522%250A%\".jpg|)data[x]end;body_end;"},
        {"other escapes stay", open + "Content-Disposition: form-data; name=file; filename=\"100%25 %41%2%2G%0.jpg%\"\r\n\r\nx" + close,
         "begin(file|100%25 %41%2%2G%0.jpg%|)data[x]end;body_end;"},
        {"the extended filename is decoded once", open + "Content-Disposition: form-data; name=file; filename*=UTF-8''a%2522b%250D.jpg; filename=\"p%22.jpg\"\r\n\r\nx" + close,
         "begin(file|a%22b%0D.jpg|)data[x]end;body_end;"},
        {"the name is not decoded", open + "Content-Disposition: form-data; name=\"f%22\"; filename=a.jpg\r\n\r\nx" + close,
         "begin(f%22|a.jpg|)data[x]end;body_end;"},
        {"raw utf-8 filename", open + "Content-Disposition: form-data; name=file; filename=\"\xE7\x85\xA7.jpg\"\r\n\r\nx" + close,
         "begin(file|\xE7\x85\xA7.jpg|)data[x]end;body_end;"},
        {"latin1 text part", open + "Content-Disposition: form-data; name=t\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\ncaf\xE9" + close,
         "begin(t|<none>|text/plain; charset=ISO-8859-1)text:caf\xC3\xA9;body_end;"},
        {"us-ascii text part", open + "Content-Disposition: form-data; name=t\r\nContent-Type: text/plain; charset=\"us-ascii\"\r\n\r\nok" + close,
         "begin(t|<none>|text/plain; charset=\"us-ascii\")text:ok;body_end;"},
        {"invalid utf-8 text is replaced", open + "Content-Disposition: form-data; name=t\r\n\r\na\xFF" + close,
         "begin(t|<none>|)text:a\xEF\xBF\xBD;body_end;"},
        {"part without a name or headers", open + "\r\nbare" + close, "begin(<none>|<none>|)text:bare;body_end;"},
        {"empty file content", open + "Content-Disposition: form-data; name=file; filename=e.jpg\r\n\r\n" + close,
         "begin(file|e.jpg|)end;body_end;"},
        {"padding after a boundary", "--" + b + " \t\r\nContent-Disposition: form-data; name=a\r\n\r\nv" + close,
         "begin(a|<none>|)text:v;body_end;"},
        {"ends inside a file part", open + "Content-Disposition: form-data; name=file; filename=a.jpg\r\n\r\nhalf",
         "begin(file|a.jpg|)data[half]error:multipart body ended before its closing boundary;"},
        {"ends inside the headers", open + "Content-Disposition: form-da",
         "error:multipart body ended before its closing boundary;"},
        {"ends after a part", open + "Content-Disposition: form-data; name=a\r\n\r\nv" + next,
         "begin(a|<none>|)text:v;error:multipart body ended before its closing boundary;"},
        {"no boundary at all", "just text", "error:multipart body ended before its closing boundary;"},
        {"empty body", "", "error:multipart body ended before its closing boundary;"},
        {"header line without colon", open + "garbage\r\n\r\nv" + close, "error:malformed part header line;"},
        {"junk after a boundary", "--" + b + "junk\r\n\r\nv" + close, "error:malformed multipart boundary line;"},
    };
    // Only the unsplit reading is compared with the literal; the splits are compared with that
    // reading. A wrong literal thus gives one failure, not one for each split.
    for (const auto& c : cases) {
        const std::string whole = read_whole(b, c.body);
        EXPECT_EQ(whole, c.expected) << c.label;
        // The same events whatever the split: at every single byte, and byte by byte.
        for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
            // Cuts at 0 and at the body's size make the first or last piece empty, which must not
            // add an event. ASSERT stops at the first split that differs.
            ASSERT_EQ(read_in_pieces(b, c.body, {cut}), whole) << c.label << " split at " << cut;
        }
        // For a body of 4 bytes the cuts are 1, 2 and 3, giving four pieces of one byte. The empty
        // body gets no cuts and is fed as one empty piece.
        std::vector<std::size_t> every_byte;
        for (std::size_t i = 1; i < c.body.size(); ++i) every_byte.push_back(i);
        EXPECT_EQ(read_in_pieces(b, c.body, every_byte), whole) << c.label << " byte by byte";
    }
}

// Uses content far larger than the pieces, so boundaries between pieces fall inside it many times.
// The fixed seed makes the content and the cuts the same on each run.
TEST(MultipartReader, RandomSplitsOfALargeBodyGiveTheSameParts) {
    std::mt19937 random(7);
    std::string content(300'000, '\0');
    // About one byte in four is "\r", the first byte of the delimiter, so the reader keeps
    // starting matches it must give up. The others take any value, zero included.
    for (auto& c : content) c = static_cast<char>(random() % 4 == 0 ? '\r' : random() % 256);
    MultipartBuilder builder("b");  // a one-letter boundary makes near-matches frequent
    builder.text("Id", "1").file("file", "x.mov", content).text("type", "1");
    const std::string body = builder.body();
    const std::string whole = read_whole("b", body);
    // Comparing splits with each other would miss an error common to all of them, so the content
    // must first appear in the transcript in one unbroken run.
    ASSERT_NE(whole.find(content), std::string::npos);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::size_t> cuts;
        // Cuts begin at 0 and move on by 1 to 9000 bytes, so a round mixes tiny pieces with large
        // ones.
        for (std::size_t at = 0; at < body.size(); at += 1 + random() % 9000) cuts.push_back(at);
        ASSERT_EQ(read_in_pieces("b", body, cuts), whole) << "round " << round;
    }
}

// Content is checked by address: a chunk passed straight through points into the test's own body
// string, while a copied one would point elsewhere.
TEST(MultipartReader, PassesFileContentAsViewsIntoTheFedPiece) {
    MultipartBuilder builder;
    const std::string content(100'000, 'z');
    builder.file("file", "a.jpg", content);
    const std::string body = builder.body();
    Transcript events;
    MultipartReader reader(builder.boundary(), events);
    reader.feed(std::string_view(body).substr(0, 10));  // the opening boundary is carried
    reader.feed(std::string_view(body).substr(10));
    // The range starts at byte 10 because the chunk has to come from the second piece.
    const char* start = body.data() + 10;
    const char* end = body.data() + body.size();
    EXPECT_TRUE(events.last_chunk.data() >= start && events.last_chunk.data() < end)
        << "content was copied instead of passed through";
    // Some content may arrive in other chunks, but this one must hold more than 90,000 of the
    // 100,000 bytes, so content delivered in small chunks fails too.
    EXPECT_GT(events.last_chunk.size(), 90'000u);
}

// The first limit, 64, caps a part's header block and the second, 10, caps a text part's value.
// The short header lines used here have 38 characters, or 50 with a filename, so they stay below
// 64 and only the intended cap is reached.
TEST(MultipartReader, EnforcesItsCaps) {
    const MultipartLimits limits{64, 10};
    const std::string b = "q";
    // The name alone has 80 characters. The part is refused before its headers are complete, so
    // the transcript has no "begin".
    const std::string long_header = "--q\r\nContent-Disposition: form-data; name=\"" + std::string(80, 'n') +
                                    "\"\r\n\r\nv\r\n--q--";
    EXPECT_EQ(read_whole(b, long_header, limits), "error:multipart part header block too large;");
    // One byte over the cap. The headers were already accepted, so "begin" is reported, but the
    // value is dropped whole and not cut to 10 bytes.
    const std::string long_text = "--q\r\nContent-Disposition: form-data; name=t\r\n\r\n" + std::string(11, 'x') +
                                  "\r\n--q--";
    EXPECT_EQ(read_whole(b, long_text, limits), "begin(t|<none>|)error:multipart text part too large;");
    // Exactly 10 bytes still pass: the cap is the largest size allowed.
    const std::string text_at_cap = "--q\r\nContent-Disposition: form-data; name=t\r\n\r\n" + std::string(10, 'x') +
                                    "\r\n--q--";
    EXPECT_EQ(read_whole(b, text_at_cap, limits), "begin(t|<none>|)text:xxxxxxxxxx;body_end;");
    // A file part is not a text part: no cap but the body's own.
    const std::string long_file = "--q\r\nContent-Disposition: form-data; name=f; filename=a\r\n\r\n" +
                                  std::string(100, 'x') + "\r\n--q--";
    EXPECT_EQ(read_whole(b, long_file, limits), "begin(f|a|)data[" + std::string(100, 'x') + "]end;body_end;");
}

// After fail() the reader must stay silent. The later piece holds a valid closing boundary, yet it
// adds neither data nor an end, and finish() adds no second error. The content received before the
// failure stays reported.
TEST(MultipartReader, StopsAfterAnOutsideFailure) {
    Transcript events;
    MultipartReader reader("q", events);
    reader.feed("--q\r\nContent-Disposition: form-data; name=f; filename=a\r\n\r\nabc");
    reader.fail("connection closed");
    reader.feed("more\r\n--q--");
    reader.finish();
    EXPECT_EQ(events.out, "begin(f|a|)data[abc]error:connection closed;");
}

// The type and the parameter name match in any letter case, and a quoted value may hold spaces and
// colons. The rows with 70 and 71 characters fix the upper limit from both sides, and the two
// empty values fix the lower one.
TEST(BoundaryOf, AcceptsMultipartFormDataWithABoundaryOfOneToSeventyCharacters) {
    const struct {
        // No value here means that the content type must be refused.
        std::string content_type;
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
        {"multipart/form-data; charset=utf-8; BOUNDARY=x", "x"},
        {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
        {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = boundary_of(c.content_type);
        EXPECT_EQ(result.ok(), c.boundary.has_value()) << c.content_type;
        // The values are compared only when both exist; the check above has already reported a
        // case where just one does.
        if (result && c.boundary) {
            EXPECT_EQ(*result, *c.boundary);
        }
    }
}

}  // namespace
}  // namespace vantrel::upload

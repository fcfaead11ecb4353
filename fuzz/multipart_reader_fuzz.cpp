// Feeds arbitrary bodies to the multipart reader, whole and in pseudo-random
// pieces, and checks that both give the same parts: a split anywhere must
// never change what is read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upload/multipart_reader.h"

namespace {

using vantrel::upload::MultipartEvents;
using vantrel::upload::MultipartLimits;
using vantrel::upload::MultipartReader;
using vantrel::upload::PartHeaders;
using vantrel::upload::PartMode;

class Transcript : public MultipartEvents {
public:
    PartMode on_part_begin(const PartHeaders& headers) override {
        out += "\nbegin " + headers.name.value_or("-") + "|" + headers.filename.value_or("-") + "|" +
               headers.content_type + "\n";
        return headers.filename ? PartMode::stream : PartMode::text;
    }
    void on_part_data(std::string_view chunk) override {
        if (chunk.empty()) std::abort();  // empty chunks are never passed on
        out += chunk;
    }
    void on_part_end() override { out += "\nend\n"; }
    void on_text_part(const PartHeaders&, std::string value) override { out += "\ntext " + value + "\n"; }
    void on_body_end() override { out += "\nbody end\n"; }
    void on_error(const std::string& message) override { out += "\nerror " + message + "\n"; }

    std::string out;
};

// Small caps so that the fuzzer reaches them.
constexpr MultipartLimits limits{300, 500};

std::string read(std::string_view boundary, std::string_view body, std::uint64_t seed) {
    Transcript events;
    MultipartReader reader(std::string(boundary), events, limits);
    if (seed == 0) {
        reader.feed(body);
    } else {
        std::uint64_t state = seed;
        while (!body.empty()) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const std::size_t piece = std::min<std::size_t>(body.size(), 1 + (state >> 33) % 97);
            reader.feed(body.substr(0, piece));
            body.remove_prefix(piece);
        }
    }
    reader.finish();
    return events.out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks a boundary length; the boundary is drawn from a
    // small alphabet so that inputs hit it often.
    const std::size_t boundary_length = 1 + data[0] % 6;
    const std::string boundary = std::string("ab-c12").substr(0, boundary_length);
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::string whole = read(boundary, body, 0);
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        if (read(boundary, body, seed * 0x9E3779B97F4A7C15ULL) != whole) {
            std::fprintf(stderr, "a split changed the parts read\n");
            std::abort();
        }
    }
    return 0;
}

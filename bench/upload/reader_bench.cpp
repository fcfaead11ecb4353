// Reads a multipart body held in memory, fed in 64 KiB pieces and in 1-byte
// pieces, beside a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "upload/multipart_reader.h"

namespace {

using namespace vantrel::upload;

// Does as little as possible per event, so that the time measured is the reader's own. Parts with
// a filename are streamed and counted, the others are taken as text and dropped.
class Sink : public MultipartEvents {
public:
    PartMode on_part_begin(const PartHeaders& headers) override {
        return headers.filename ? PartMode::stream : PartMode::text;
    }
    void on_part_data(std::string_view chunk) override { bytes += chunk.size(); }
    void on_part_end() override {}
    void on_text_part(const PartHeaders&, std::string) override {}
    void on_body_end() override {}
    void on_error(const std::string&) override {}
    // Handed to DoNotOptimize after each pass, so that the compiler has to keep the counting.
    std::size_t bytes = 0;
};

const std::string boundary = "----vantrel-bench-boundary-2f8c1e";

std::string body_of(std::size_t content_size) {
    // The fixed seed gives the same bytes in every run, so results can be compared.
    std::mt19937_64 random(1);
    std::string content(content_size, '\0');
    for (auto& c : content) c = static_cast<char>(random());  // random bytes: a CR every 256 on average
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"Id\"\r\n\r\nitem\r\n";
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"IMG_0001.MOV\"\r\n"
            "Content-Type: video/quicktime\r\n\r\n";
    body += content;
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

void read_in_pieces(benchmark::State& state) {
    const std::size_t piece = static_cast<std::size_t>(state.range(0));
    // One-byte pieces mean one feed call per byte, over 4 million for 4 MiB; the 64 KiB case needs
    // only about a thousand calls for 64 MiB. Throughput is reported per byte, so the two sizes
    // still compare.
    const std::string body = body_of(piece == 1 ? (4u << 20) : (64u << 20));
    for (auto _ : state) {
        Sink sink;
        MultipartReader reader(boundary, sink);
        for (std::size_t at = 0; at < body.size(); at += piece) {
            // substr cuts the last piece short where the body is no multiple of the piece size.
            reader.feed(std::string_view(body).substr(at, piece));
        }
        reader.finish();
        benchmark::DoNotOptimize(sink.bytes);
    }
    // Counts the whole body, boundaries and part headers included, not just the file content.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(read_in_pieces)->Arg(64 * 1024)->Arg(1)->Unit(benchmark::kMillisecond);

void memcpy_reference(benchmark::State& state) {
    const std::string body = body_of(64u << 20);
    std::string target(64 * 1024, '\0');
    for (auto _ : state) {
        for (std::size_t at = 0; at < body.size(); at += target.size()) {
            // The framing makes the body slightly longer than 64 MiB, so the last copy is shorter
            // than the target.
            const std::size_t n = std::min(target.size(), body.size() - at);
            std::memcpy(target.data(), body.data() + at, n);
            // Makes the copied bytes count as read; otherwise the compiler could drop copies that
            // the next one overwrites.
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(memcpy_reference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

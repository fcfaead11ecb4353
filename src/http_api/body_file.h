// A large reply body written once, in pieces, into an unlinked temporary file
// and then mapped read-only: it costs page cache rather than the process's
// own memory, however large the catalogue, and every reply that sends it
// shares the one mapping. The body may be gzip-coded as it is written.
// Failures (no temporary file, no room, the coder) come back as errors; no
// file is left behind in any case. One thread writes; the finished body may
// be sent from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "http_api/reply.h"

namespace vantrel::http_api {

enum class ContentCoding { identity, gzip };

class BodyFileWriter {
public:
    // The temporary file goes into `preferred_dir` when that file system
    // takes one, else into the system's temporary directory.
    static Result<BodyFileWriter> create(const std::filesystem::path& preferred_dir, ContentCoding coding);
    BodyFileWriter(BodyFileWriter&&) noexcept;
    BodyFileWriter& operator=(BodyFileWriter&&) noexcept;
    ~BodyFileWriter();

    // The next bytes of the body as it reads before any coding.
    Status append(std::string_view bytes);
    // Ends the coding and maps the file; the writer is spent.
    Result<std::shared_ptr<const SharedBody>> finish();

private:
    struct State;
    explicit BodyFileWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vantrel::http_api

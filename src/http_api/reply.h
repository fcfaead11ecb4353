// What a route handler answers: a reply whose body is known in advance, or a
// file sent in pieces with chunked transfer coding. Plain values; any thread.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "http_api/body_consumer.h"
#include "http_api/file_reader.h"

namespace vantrel::http_api {

// A file streamed from its start to its end, without content-length.
struct StreamReply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    FileReader file;
};

using Reply = std::variant<FixedReply, StreamReply>;

}  // namespace vantrel::http_api

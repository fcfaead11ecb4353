// Reads a request's Accept-Encoding field: whether the client takes a body
// in gzip coding. Absent, empty or unreadable values take none. Pure; any
// thread.
#pragma once

#include <string_view>

namespace vantrel::http_api {

// `values`: the field's values, several fields joined with ",".
bool accepts_gzip(std::string_view values);

}  // namespace vantrel::http_api

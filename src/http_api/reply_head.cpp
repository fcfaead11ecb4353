/*
 * Writes reply heads as HTTP/1 text into a string the caller supplies. HeadWriter's constructor
 * lays down the status line, field() appends to it, and finish() must come last because it writes
 * the empty line that ends the head. write_fixed_head runs that sequence for one reply, and
 * PreparedHeads runs it four times up front so that find() only has to pick a string.
 */
#include "http_api/reply_head.h"

#include <boost/beast/http/status.hpp>

#include <charconv>

#include "http_api/router.h"

namespace vantrel::http_api {

namespace {

void append_number(std::string& into, std::uint64_t number) {
    // Twenty digits hold the largest 64-bit value, 18446744073709551615, so to_chars cannot run
    // out of room and its error code goes unread.
    char digits[20];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
    into.append(digits, end);
}

bool has_no_body(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// Version 11 kept alive gives 2 + 1 = 3; any version but 11 lands in the 1.0 pair, so find()
// checks the version first.
std::size_t slot(unsigned version, bool keep_alive) { return (version == 11 ? 2 : 0) + (keep_alive ? 1 : 0); }

}  // namespace

HeadWriter::HeadWriter(std::string& into, unsigned status, unsigned version)
    : into_(into), status_(status), version_(version) {
    namespace http = boost::beast::http;
    into_.clear();
    into_ += "HTTP/";
    into_ += static_cast<char>('0' + version / 10 % 10);
    into_ += '.';
    into_ += static_cast<char>('0' + version % 10);
    into_ += ' ';
    append_number(into_, status);
    into_ += ' ';
    const auto reason = http::obsolete_reason(http::int_to_status(status));
    into_.append(reason.data(), reason.size());
    into_ += "\r\n";
}

HeadWriter& HeadWriter::field(std::string_view name, std::string_view value) {
    into_.append(name);
    into_ += ": ";
    into_.append(value);
    into_ += "\r\n";
    return *this;
}

void HeadWriter::finish(std::optional<std::uint64_t> content_length, bool keep_alive) {
    if (content_length && !has_no_body(status_)) {
        into_ += "Content-Length: ";
        append_number(into_, *content_length);
        into_ += "\r\n";
    }
    // Each version's default ending goes without a field.
    if (version_ >= 11 && !keep_alive) into_ += "Connection: close\r\n";
    if (version_ < 11 && keep_alive) into_ += "Connection: keep-alive\r\n";
    into_ += "\r\n";
}

void write_fixed_head(std::string& into, const FixedReply& reply, unsigned version, bool keep_alive) {
    HeadWriter head(into, reply.status, version);
    if (!reply.content_type.empty()) head.field("Content-Type", reply.content_type);
    for (const auto& [name, value] : reply.headers) head.field(name, value);
    for (const auto& [name, value] : Router::cors_headers()) head.field(name, value);
    // body_bytes() measures the shared body when one is set, so the length fits the bytes sent in
    // place of `body`.
    head.finish(reply.body_bytes().size(), keep_alive);
}

PreparedHeads::PreparedHeads(const FixedReply& reply) {
    for (const unsigned version : {10u, 11u}) {
        for (const bool keep_alive : {false, true}) {
            write_fixed_head(heads_[slot(version, keep_alive)], reply, version, keep_alive);
        }
    }
}

const std::string* PreparedHeads::find(unsigned version, bool keep_alive) const {
    if (version != 10 && version != 11) return nullptr;
    return &heads_[slot(version, keep_alive)];
}

}  // namespace vantrel::http_api

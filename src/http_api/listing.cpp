#include "http_api/listing.h"

#include <algorithm>
#include <array>
#include <string>

#include "catalogue/database.h"
#include "common/unicode.h"
#include "http_api/replies.h"
#include "logging/log.h"

namespace vantrel::http_api {

namespace {

// The record's members in ascending byte order of their keys, each with the
// query column it comes from. NULL is listed as "".
struct Member {
    std::string_view key;  // with quotes, colon and the separator before it
    int column;
};
constexpr std::array<Member, 7> record_members = {{
    {"{\"Id\":", 0},
    {",\"compressed\":", 5},
    {",\"fileDate\":", 6},
    {",\"imagePath\":", 2},
    {",\"originType\":", 1},
    {",\"videoPath\":", 3},
    {",\"videoTime\":", 4},
}};

// Appends `text` as a JSON string exactly as json_reply writes it. The
// catalogue can be large, so the common case (valid UTF-8) is written here
// directly instead of through a JSON tree.
void append_json_string(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text)) {
        // Rare: leave the replacement of ill-formed bytes to the JSON library.
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run_start = 0;  // bytes that need no escaping are copied in runs
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text.data() + run_start, i - run_start);
        run_start = i + 1;
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0xf]);
        }
    }
    out.append(text.data() + run_start, text.size() - run_start);
    out.push_back('"');
}

// The listing is about as long as the catalogue file. Reserving that much at
// once spares the copies of a growing string; capacity never written to is
// never touched, so an overestimate costs address space only.
std::size_t body_capacity_hint(const std::filesystem::path& catalogue) {
    constexpr std::uintmax_t floor = 64 * 1024;
    constexpr std::uintmax_t ceiling = 256 * 1024 * 1024;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(catalogue, ec);
    if (ec) return floor;
    return static_cast<std::size_t>(std::clamp<std::uintmax_t>(size + size / 4, floor, ceiling));
}

// The whole success body, or the first error of open, prepare, step or read.
Result<std::string> list_records(const std::filesystem::path& catalogue) {
    auto connection = catalogue::open_conn(catalogue);
    if (!connection) return connection.error();
    auto statement = connection->prepare(list_files_sql);
    if (!statement) return statement.error();

    std::string body;
    body.reserve(body_capacity_hint(catalogue));
    body += "{\"code\":1,\"fileList\":[";
    bool first = true;
    std::array<std::string, 7> values;
    for (;;) {
        auto step = statement->step();
        if (!step) return step.error();
        if (*step == catalogue::Statement::Step::done) break;
        for (std::size_t column = 0; column < values.size(); ++column) {
            auto value = statement->column_text_or_null(static_cast<int>(column));
            if (!value) return value.error();
            values[column] = value->value_or(std::string());
        }
        if (!first) body.push_back(',');
        first = false;
        for (const auto& member : record_members) {
            body += member.key;
            append_json_string(body, values[static_cast<std::size_t>(member.column)]);
        }
        body.push_back('}');
    }
    body += "]}";
    return body;
}

}  // namespace

FixedReply get_data(const AppState& state) {
    auto body = list_records(state.catalogue_path());
    if (!body) {
        logging::error(logging::Target::server, "获取数据失败: {}", body.error().message);
        return json_reply(200, {{"code", 1007}, {"error", "Failed to fetch data"}});
    }
    return FixedReply::json(200, std::move(*body));
}

}  // namespace vantrel::http_api

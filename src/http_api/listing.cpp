#include "http_api/listing.h"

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
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[byte >> 4]);
                    out.push_back(hex[byte & 0xf]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// The whole success body, or the first error of open, prepare, step or read.
Result<std::string> list_records(const std::filesystem::path& catalogue) {
    auto connection = catalogue::open_conn(catalogue);
    if (!connection) return connection.error();
    auto statement = connection->prepare(list_files_sql);
    if (!statement) return statement.error();

    std::string body = "{\"code\":1,\"fileList\":[";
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

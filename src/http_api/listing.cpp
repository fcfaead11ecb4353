#include "http_api/listing.h"

#include <array>
#include <string>

#include "catalogue/database.h"
#include "http_api/replies.h"
#include "logging/log.h"

namespace vantrel::http_api {

namespace {

// JSON keys of the record object, by column index of the query.
constexpr std::array<const char*, 7> record_keys = {"Id",        "originType", "imagePath", "videoPath",
                                                    "videoTime", "compressed", "fileDate"};

Result<nlohmann::json> read_records(const std::filesystem::path& catalogue) {
    auto connection = catalogue::open_conn(catalogue);
    if (!connection) return connection.error();
    auto statement = connection->prepare(list_files_sql);
    if (!statement) return statement.error();

    auto records = nlohmann::json::array();
    for (;;) {
        auto step = statement->step();
        if (!step) return step.error();
        if (*step == catalogue::Statement::Step::done) break;
        auto record = nlohmann::json::object();
        for (int column = 0; column < static_cast<int>(record_keys.size()); ++column) {
            auto value = statement->column_text_or_null(column);
            if (!value) return value.error();
            // NULL is listed as "" so every record has all seven strings.
            record[record_keys[static_cast<std::size_t>(column)]] = value->value_or(std::string());
        }
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace

FixedReply get_data(const AppState& state) {
    auto records = read_records(state.catalogue_path());
    if (!records) {
        logging::error(logging::Target::server, "获取数据失败: {}", records.error().message);
        return json_reply(200, {{"code", 1007}, {"error", "Failed to fetch data"}});
    }
    nlohmann::json body = nlohmann::json::object();
    body["code"] = 1;
    body["fileList"] = std::move(*records);
    return json_reply(200, body);
}

}  // namespace vantrel::http_api

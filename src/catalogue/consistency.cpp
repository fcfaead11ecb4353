#include "catalogue/consistency.h"

#include <optional>
#include <string>
#include <vector>

#include "catalogue/batched_writes.h"
#include "catalogue/layout.h"
#include "catalogue/sqlite.h"
#include "logging/log.h"

namespace vantrel::catalogue {

namespace fs = std::filesystem;
using logging::Target;

namespace {

struct Record {
    std::string id;
    std::string image_path;
    std::string video_path;
    std::string compressed;
    std::string subdir;
};

Result<std::vector<Record>> read_records(Statement& select) {
    std::vector<Record> records;
    for (;;) {
        auto step = select.step();
        if (!step) return step.error();
        if (*step == Statement::Step::done) return records;
        Record record;
        auto id = select.column_text(0);
        if (!id) return id.error();
        record.id = std::move(*id);
        std::string* fields[] = {&record.image_path, &record.video_path, &record.compressed, &record.subdir};
        for (int column = 1; column <= 4; ++column) {
            auto value = select.column_text_or_null(column);
            if (!value) return value.error();
            *fields[column - 1] = value->value_or("");
        }
        records.push_back(std::move(record));
    }
}

// A stored name lies in the kind directory's date subdirectory, or directly
// in the kind directory when the record has none.
bool is_present(const fs::path& kind_dir, const std::string& subdir, const std::string& name) {
    const fs::path path = subdir.empty() ? kind_dir / name : kind_dir / subdir / name;
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_complete(const Record& record, const fs::path& origin, const fs::path& compressed) {
    if (record.compressed.empty() || !is_present(compressed, record.subdir, record.compressed)) return false;
    if (record.image_path.empty() && record.video_path.empty()) return false;
    if (!record.image_path.empty() && !is_present(origin, record.subdir, record.image_path)) return false;
    return record.video_path.empty() || is_present(origin, record.subdir, record.video_path);
}

}  // namespace

void check_file_list(const fs::path& folder, const fs::path& catalogue) {
    auto connection = Connection::open(catalogue);
    if (!connection) {
        logging::error(Target::consistency, "一致性检查打开数据库失败: {}", connection.error().message);
        return;
    }
    std::vector<Record> records;
    {
        auto select = connection->prepare("SELECT id, image_path, video_path, compressed, subdir FROM files");
        if (!select) {
            logging::error(Target::consistency, "一致性检查查询失败: {}", select.error().message);
            return;
        }
        auto read = read_records(*select);
        if (!read) {
            logging::error(Target::consistency, "一致性检查读取失败: {}", read.error().message);
            return;
        }
        records = std::move(*read);
    }

    const fs::path origin = folder / std::string(origin_dir_name);
    const fs::path compressed = folder / std::string(compressed_dir_name);
    int kept = 0;
    std::vector<const Record*> incomplete;
    for (const auto& record : records) {
        if (is_complete(record, origin, compressed)) {
            ++kept;
        } else {
            incomplete.push_back(&record);
        }
    }

    int deleted = 0;
    {
        auto remove = connection->prepare("DELETE FROM files WHERE id = ?");
        run_batched_writes(
            *connection, incomplete.size(),
            [&](std::size_t i) -> Status {
                if (!remove) return remove.error();
                if (auto reset = remove->reset(); !reset) return reset;
                if (auto bound = remove->bind_text(1, incomplete[i]->id); !bound) return bound;
                return remove->run();
            },
            [&](std::size_t i, const Status& outcome) {
                if (outcome) {
                    logging::debug(Target::consistency, "删除不完整数据库记录（文件已保留）: {}", incomplete[i]->id);
                    ++deleted;
                } else {
                    logging::error(Target::consistency, "删除记录失败 {}: {}", incomplete[i]->id,
                                   outcome.error().message);
                }
            });
    }
    logging::info(Target::consistency, "数据一致性检查完成，保留 {} 条记录，删除 {} 条不完整记录（文件未删除）", kept,
                  deleted);
}

}  // namespace vantrel::catalogue

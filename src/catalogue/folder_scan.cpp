#include "catalogue/folder_scan.h"

#include "catalogue/layout.h"
#include "common/unicode.h"

namespace vantrel::catalogue {

namespace fs = std::filesystem;

namespace {

// Calls `visit` for each entry of `dir` that can be read; a listing that
// cannot be started or continued ends quietly.
template <class Visit>
void for_each_entry(const fs::path& dir, Visit&& visit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) visit(*it);
}

}  // namespace

void for_each_stored_file(const fs::path& kind_dir,
                          const std::function<void(const std::string& subdir, const std::string& name)>& visit) {
    for_each_entry(kind_dir, [&](const fs::directory_entry& sub) {
        std::error_code ec;
        if (!sub.is_directory(ec)) return;
        const std::string subdir = to_valid_utf8(sub.path().filename().native());
        for_each_entry(sub.path(), [&](const fs::directory_entry& file) {
            const std::string name = to_valid_utf8(file.path().filename().native());
            if (is_skip_file(name)) return;
            std::error_code file_ec;
            if (!file.is_regular_file(file_ec)) return;
            visit(subdir, name);
        });
    });
}

}  // namespace vantrel::catalogue

// Symbolic links met among the stored files ("origin", "compressed",
// ".replaced", "staging"). Every reader counts such a link as absent,
// wherever it points, inside the backup folder or outside it: nothing is
// ever read or served through one, and no item is ever made of one. Each
// link met is logged as a WARN line naming it and what it holds. Never
// fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "logging/log.h"

namespace vantrel::catalogue {

// Logs the link at `path`: "存储文件是符号链接，按缺失处理: <path> -> <target>".
// Any thread.
void warn_stored_link(logging::Target target, const std::filesystem::path& path);

// Logs the first link on the way to `names` below `root`, for a reader that
// was refused with ELOOP; nothing when none is found there (any more).
// Any thread.
void warn_link_beneath(logging::Target target, const std::filesystem::path& root,
                       const std::vector<std::string>& names);

// The links one pass over the stored files meets: each logged the first time
// the pass meets it, and counted. One thread at a time.
class LinkTally {
public:
    explicit LinkTally(logging::Target target) : target_(target) {}

    void met(const std::filesystem::path& path);
    // The first link on the way to `names` below `root`, when there is one.
    void met_beneath(const std::filesystem::path& root, const std::vector<std::string>& names);
    std::size_t count() const { return seen_.size(); }
    // "<pass>：符号链接 <n> 个，按缺失处理", at WARN, when the pass met any.
    void log_count(std::string_view pass) const;

private:
    logging::Target target_;
    boost::unordered_flat_set<std::string> seen_;  // the paths met, as text
};

}  // namespace vantrel::catalogue

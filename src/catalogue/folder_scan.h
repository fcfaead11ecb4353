// The one-level scan of a kind directory ("origin", "compressed") that the
// start-up checks share: the files inside its date subdirectories. Never
// fails: what cannot be listed or read is skipped. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace vantrel::catalogue {

// Calls `visit(subdir, name)` for every regular file (a link to one counts)
// directly inside a subdirectory (a link to one counts) of `kind_dir`, except
// side files (is_skip_file). Both names are UTF-8 with ill-formed sequences
// replaced. Files directly in `kind_dir` and anything deeper are not visited.
void for_each_stored_file(const std::filesystem::path& kind_dir,
                          const std::function<void(const std::string& subdir, const std::string& name)>& visit);

}  // namespace vantrel::catalogue

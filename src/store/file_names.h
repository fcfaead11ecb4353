// The rules for uploaded file names: which extensions are accepted, and the
// clean, safe name under which a file is staged and stored. Total, pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::store {

// True when the extension after the last "." of `name` (as sent, separators
// and all), fully lower-cased, is one of the 17 accepted extensions.
bool allowed_file(std::string_view name);

// The last path component of `name` with every character other than ASCII
// letters, digits, "-", "." and "_" replaced by one "_", leading dots
// removed; "unnamed" when nothing is left.
std::string secure_filename(std::string_view name);

}  // namespace vantrel::store

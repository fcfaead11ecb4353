/*
 * Works out the log path from the environment on each call; nothing is cached and no directory is
 * created.
 */
#include "platform/log_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/app_info.h"

namespace vantrel::platform {

namespace {

std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    // Reached when HOME is unset or empty: the password database is asked next, and /tmp is the
    // last resort.
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return "/tmp";
}

}  // namespace

std::filesystem::path log_directory() {
    std::filesystem::path state_home;
    // The XDG rule: only an absolute value counts.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
        state_home = xdg;
    } else {
        // A relative XDG_STATE_HOME such as "state" ends up here too, exactly as if it were unset.
        state_home = home_directory() / ".local" / "state";
    }
    return state_home / std::string(application_identifier);
}

std::filesystem::path log_file_path() { return log_directory() / "vantrel.log"; }

}  // namespace vantrel::platform

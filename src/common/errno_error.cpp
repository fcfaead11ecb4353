#include "common/errno_error.h"

#include <cstring>
#include <string>

namespace vantrel {

Error errno_error(int errnum) {
    // strerror_r (GNU form) returns a pointer that may or may not be `buffer`.
    char buffer[256];
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return Error{std::string(text) + " (os error " + std::to_string(errnum) + ")", errnum};
}

Error error_from(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return errno_error(ec.value());
    }
    return Error{ec.message(), ec.value()};
}

}  // namespace vantrel

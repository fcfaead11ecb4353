// The desktop application's entry. The window is not built yet: it says what it is and exits.
#include <fmt/format.h>

#include "common/app_info.h"

int main() {
    fmt::print("{} {}: phone-to-computer backup target (desktop window not built yet; use vantrel-server)\n",
               vantrel::product_name, vantrel::product_version);
    return 0;
}

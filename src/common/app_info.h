// Facts about the application fixed at build time.
#pragma once

#include <string_view>

namespace vantrel {

inline constexpr std::string_view product_name = "Vantrel";
inline constexpr std::string_view product_version = "0.4.5";
// Reverse-domain identifier: names the per-user log folder and is handed to
// the keep-awake request.
inline constexpr std::string_view application_identifier = "app.vantrel.backup";

}  // namespace vantrel

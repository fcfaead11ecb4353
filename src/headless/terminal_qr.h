// Draws a QR code with Unicode half blocks, two modules per text row, for a
// terminal with light text on a dark background. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace vantrel::headless {

// The lines of the drawing (with a quiet zone), or the encoder's error.
Result<std::string> draw_qr_code(std::string_view text);

}  // namespace vantrel::headless

#include "headless/terminal_qr.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "common/errno_error.h"

namespace vantrel::headless {

namespace {

constexpr int quiet_zone = 2;

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::string> draw_qr_code(std::string_view text) {
    const std::string data(text);
    std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M));
    if (!code) return errno_error(errno);

    const int width = code->width;
    // A module is dark when bit 0 of its byte is set; outside the symbol is the light quiet zone.
    const auto dark = [&](int row, int column) {
        if (row < 0 || column < 0 || row >= width || column >= width) return false;
        return (code->data[row * width + column] & 1) != 0;
    };
    std::string drawing;
    for (int row = -quiet_zone; row < width + quiet_zone; row += 2) {
        for (int column = -quiet_zone; column < width + quiet_zone; ++column) {
            // Light modules are drawn (the text colour), dark ones left blank.
            const bool top_light = !dark(row, column);
            const bool bottom_light = !dark(row + 1, column) && row + 1 < width + quiet_zone;
            if (top_light && bottom_light) {
                drawing += "\u2588";
            } else if (top_light) {
                drawing += "\u2580";
            } else if (bottom_light) {
                drawing += "\u2584";
            } else {
                drawing += ' ';
            }
        }
        drawing += '\n';
    }
    return drawing;
}

}  // namespace vantrel::headless

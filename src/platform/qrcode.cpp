/*
 * Encodes bytes with libqrencode and turns the module grid into one SVG string: a white square,
 * then a single black path with one rectangle per horizontal run.
 */
#include "platform/qrcode.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

namespace quorvo {

namespace {

struct FreeCode {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
using CodeHandle = std::unique_ptr<QRcode, FreeCode>;

constexpr int kQuietZone = 4;

}  // namespace

Result<std::string> qrCodeSvg(std::string_view text, int pixelsPerModule) {
    // The upper bound keeps the cast to int below in range; whether a shorter text fits is left to
    // the encoder.
    if (text.empty() || text.size() > 4096) return Failure{"text does not fit in a QR code"};
    // Cleared first, so that an ENOMEM left by an earlier call is not taken for this one's.
    errno = 0;
    CodeHandle code(QRcode_encodeData(static_cast<int>(text.size()),
                                      reinterpret_cast<const unsigned char*>(text.data()), 0,
                                      QR_ECLEVEL_M));
    if (!code) {
        return Failure{errno == ENOMEM ? "out of memory" : "text does not fit in a QR code"};
    }
    const int width = code->width;
    const int size = width + 2 * kQuietZone;
    const std::string side = std::to_string(size);
    // A code 21 modules wide gives 29 units a side, and 232 pixels at 8 per module.
    const std::string pixels = std::to_string(size * pixelsPerModule);
    std::string svg;
    // Only an estimate to spare reallocations; the string still grows past it.
    svg.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(width) * 4 + 400);
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
           "\" width=\"" + pixels + "\" height=\"" + pixels + "\" shape-rendering=\"crispEdges\">";
    svg += "<rect width=\"" + side + "\" height=\"" + side + "\" fill=\"#fff\"/>";
    svg += "<path fill=\"#000\" d=\"";
    // Each run of dark modules in a row is one rectangle: move, across, down one, back.
    for (int y = 0; y < width; ++y) {
        const unsigned char* row = code->data + static_cast<std::ptrdiff_t>(y) * width;
        for (int x = 0; x < width;) {
            // The lowest bit alone says dark; the others describe the module's role.
            if (!(row[x] & 1)) {
                ++x;
                continue;
            }
            int run = 1;
            while (x + run < width && (row[x + run] & 1)) ++run;
            // Seven dark modules from the top left corner give "M4 4h7v1h-7z".
            svg += "M" + std::to_string(x + kQuietZone) + " " + std::to_string(y + kQuietZone) +
                   "h" + std::to_string(run) + "v1h-" + std::to_string(run) + "z";
            x += run;
        }
    }
    svg += "\"/></svg>\n";
    return svg;
}

}  // namespace quorvo

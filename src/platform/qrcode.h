#pragma once
// QR codes drawn as SVG, from Debian's libqrencode. Only qrcode.cpp sees the library.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quorvo {

// An SVG image of the QR code that holds `text` byte for byte (8-bit mode, error correction
// level M, the smallest version that fits), with the standard quiet zone of four modules: black
// modules on a white square, one module one unit of the viewBox, drawn at `pixelsPerModule`
// pixels. Fails when the text does not fit in a QR code (more than about 2,300 bytes) or the
// library cannot allocate.
[[nodiscard]] Result<std::string> qrCodeSvg(std::string_view text, int pixelsPerModule = 8);

}  // namespace quorvo

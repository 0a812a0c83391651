#pragma once
// QR codes of short links: GET /qr/{name} answers an SVG image of the complete short link.
// The handler is App::qrCode (app.h).

namespace quorvo {

// How long a browser or proxy may keep a QR code without asking again (seconds). Short, since a
// link may be renamed or deleted; the ETag makes asking again cheap.
inline constexpr int kQrCodeMaxAge = 300;

}  // namespace quorvo

/*
 * Answers a request for a link's QR code: it looks the name up, draws the complete short link as
 * SVG and tags the image with a hash of its bytes. The image is drawn before If-None-Match is
 * examined, so a 304 saves the transfer but not the drawing.
 */
#include "qr.h"

#include "app.h"
#include "platform/crypto.h"
#include "platform/qrcode.h"
#include "platform/url.h"
#include "public_origin.h"
#include "redirect.h"

namespace quorvo {

namespace {

// Whether an If-None-Match value names this entity tag ("*", or a list holding it).
bool matchesTag(std::string_view ifNoneMatch, std::string_view tag) {
    // The tag carries its quotes, so a plain search finds it inside a list and also behind a "W/"
    // prefix.
    return ifNoneMatch == "*" || ifNoneMatch.find(tag) != std::string_view::npos;
}

}  // namespace

// GET /qr/{name}
Answer App::qrCode(const Request& req) const {
    const std::string& name = req.pathTail;
    if (name.find('/') != std::string::npos) return textAnswer(404, kShortUrlNotFound);
    auto found = DB->findOriginalURL(name);
    if (!found) return jsonAnswer(500, {{"error", found.error().text}});
    if (!*found || Policy.blocksTarget(**found)) return textAnswer(404, kShortUrlNotFound);

    auto svg = qrCodeSvg(publicOrigin(req) + "/" + pathEscape(name));
    if (!svg) return jsonAnswer(500, {{"error", svg.error().text}});

    Answer answer;
    const std::string tag = "\"" + lowerHex(sha256(*svg)).substr(0, 32) + "\"";
    answer.addHeader("Cache-Control", "public, max-age=" + std::to_string(kQrCodeMaxAge));
    answer.addHeader("ETag", tag);
    // Both caching headers are already set here, so the 304 carries them too, without a body.
    if (matchesTag(req.header("If-None-Match"), tag)) {
        answer.status = 304;
        return answer;
    }
    answer.addHeader("Content-Type", "image/svg+xml");
    answer.body = std::move(*svg);
    return answer;
}

}  // namespace quorvo

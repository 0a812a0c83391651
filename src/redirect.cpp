#include "redirect.h"

#include "app.h"

namespace quorvo {

// GET /:shortURL
Answer App::redirectToOriginal(const Request& req) const {
    auto found = DB->findOriginalURL(req.shortURL);
    if (!found) return jsonAnswer(500, {{"error", found.error().text}});
    if (!*found) return textAnswer(404, kShortUrlNotFound);
    return redirectAnswer(req, 302, **found);
}

}  // namespace quorvo

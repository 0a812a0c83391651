#include "redirect.h"

#include "app.h"

namespace quorvo {

// GET /:shortURL
Answer App::redirectToOriginal(const Request& req) const {
    auto found = DB->findOriginalURL(req.shortURL);
    if (!found) return jsonAnswer(500, {{"error", found.error().text}});
    if (!*found || Policy.blocksTarget(**found)) return textAnswer(404, kShortUrlNotFound);
    return redirectAnswer(req, 302, **found);
}

// GET /:shortURL, on the connection's own thread: a name the store's lookup memory knows, found or
// absent, is answered at once, exactly as redirectToOriginal would answer it; anything else is
// left to redirectToOriginal.
std::optional<Answer> App::redirectFromCache(const Request& req) const {
    auto known = DB->cachedOriginalURL(req.shortURL);
    if (!known) return std::nullopt;
    if (!*known || Policy.blocksTarget(**known)) return textAnswer(404, kShortUrlNotFound);
    return redirectAnswer(req, 302, **known);
}

}  // namespace quorvo

#include "redirect.h"

#include "app.h"

namespace quorvo {

// One successful redirect, counted on the calling thread when counting is on.
void App::countClick(const Request& req) const {
    if (Clicks) Clicks->count(req.shortURL, isBotAgent(req.header("User-Agent")));
}

Answer App::redirectFound(const Request& req,
                          const Result<std::optional<std::string>>& found) const {
    if (!found) return jsonAnswer(500, {{"error", found.error().text}});
    if (!*found || Policy.blocksTarget(**found)) return textAnswer(404, kShortUrlNotFound);
    countClick(req);
    return redirectAnswer(req, 302, **found);
}

// GET /:shortURL
Answer App::redirectToOriginal(const Request& req) const {
    return redirectFound(req, DB->findOriginalURL(req.shortURL));
}

// GET /:shortURL, the lookup awaited on the connection's loop.
OnLoop<Answer> App::redirectOnLoop(const Request& req) const {
    auto found = co_await DB->findOriginalURLOnLoop(req.shortURL);
    co_return redirectFound(req, found);
}

// GET /:shortURL, on the connection's own thread: a name the store remembers, found or absent, is
// answered at once, exactly as redirectToOriginal would answer it; anything else is left to
// redirectToOriginal.
std::optional<Answer> App::redirectRemembered(const Request& req) const {
    auto known = DB->rememberedOriginalURL(req.shortURL);
    if (!known) return std::nullopt;
    if (!*known || Policy.blocksTarget(**known)) return textAnswer(404, kShortUrlNotFound);
    countClick(req);
    return redirectAnswer(req, 302, **known);
}

}  // namespace quorvo

// Fuzzes the redirect target: resolveRedirectTarget, locationValue and redirectAnswer, with
// cleanPath beneath them. The input is a byte of options, the request path up to the first line
// feed (behind a "/", as a decoded request path always is), and the target.
//   - a target that parses with neither scheme nor host resolves to a path on this site: it
//     begins with "/" but not "//" (so it can name neither a scheme nor another host), and
//     resolving it again changes nothing; any other target comes back unchanged;
//   - the Location value never holds CR, LF, NUL, any other byte below 0x20, 0x7F or a byte of
//     0x80 and above, and is exactly the target with those bytes escaped;
//   - the redirect answer carries that Location once, and for GET an href that reads back, its
//     entities decoded, as the resolved target;
//   - cleanPath is idempotent and leaves no empty, "." or misplaced ".." element.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http.h"
#include "platform/url.h"

namespace {

using quorvo::fuzz::printable;

void checkCleanPath(std::string_view path) {
    const std::string cleaned = quorvo::cleanPath(path);
    const std::string context = "cleanPath(" + printable(path) + ") = " + printable(cleaned);
    FUZZ_CHECK(!cleaned.empty(), context);
    FUZZ_CHECK(quorvo::cleanPath(cleaned) == cleaned, context + ", not a fixed point");
    const bool rooted = !path.empty() && path.front() == '/';
    FUZZ_CHECK(rooted == (cleaned.front() == '/'), context);
    if (cleaned == "/" || cleaned == ".") return;
    FUZZ_CHECK(cleaned.back() != '/', context);
    // Element by element: none empty or ".", and ".." only as a leading run of a relative path.
    size_t start = rooted ? 1 : 0;
    bool leading = !rooted;
    while (start <= cleaned.size()) {
        size_t end = cleaned.find('/', start);
        if (end == std::string::npos) end = cleaned.size();
        const std::string_view element = std::string_view(cleaned).substr(start, end - start);
        FUZZ_CHECK(!element.empty() && element != ".", context);
        if (element == "..") {
            FUZZ_CHECK(leading, context);
        } else {
            leading = false;
        }
        start = end + 1;
    }
}

std::string modelLocation(std::string_view target) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// The href text with the five entities the redirect body uses decoded.
std::string decodeEntities(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (auto [entity, c] : {std::pair<std::string_view, char>{"&amp;", '&'},
                                 {"&lt;", '<'},
                                 {"&gt;", '>'},
                                 {"&#34;", '"'},
                                 {"&#39;", '\''}}) {
            if (text.substr(i, entity.size()) == entity) {
                out += c;
                i += entity.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

void checkResolved(std::string_view target, std::string_view requestPath) {
    const std::string resolved = quorvo::resolveRedirectTarget(target, requestPath);
    const auto parts = quorvo::parseUrlReference(target);
    const std::string context = "target " + printable(target) + " against " +
                                printable(requestPath) + " resolves to " + printable(resolved);
    if (!parts || parts->hasScheme || parts->hasHost) {
        FUZZ_CHECK(resolved == target, context + ", not unchanged");
        return;
    }
    FUZZ_CHECK(resolved.starts_with("/") && !resolved.starts_with("//"), context);
    FUZZ_CHECK(quorvo::resolveRedirectTarget(resolved, requestPath) == resolved,
               context + ", which resolves further to " +
                   printable(quorvo::resolveRedirectTarget(resolved, requestPath)));
}

void checkAnswer(std::string_view target, const std::string& requestPath, unsigned options) {
    static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT"};
    static constexpr int kStatuses[] = {302, 301, 307, 303};
    quorvo::Request req;
    req.method = kMethods[options & 3];
    req.path = requestPath;
    req.target = requestPath;
    const int status = kStatuses[options >> 2 & 3];
    const quorvo::Answer answer = quorvo::redirectAnswer(req, status, target);
    const std::string resolved = quorvo::resolveRedirectTarget(target, requestPath);
    const std::string context = req.method + " " + printable(requestPath) + " to " +
                                printable(target) + " resolved " + printable(resolved) + "\n";

    FUZZ_CHECK(answer.status == status, context);
    size_t locations = 0;
    for (const auto& [name, value] : answer.headers) {
        for (char ch : value) {
            const auto c = static_cast<unsigned char>(ch);
            FUZZ_CHECK(c >= 0x20 && c < 0x7F, context + name + ": " + printable(value));
        }
        if (name != "Location") continue;
        ++locations;
        FUZZ_CHECK(value == modelLocation(resolved), context + "Location " + printable(value));
    }
    FUZZ_CHECK(locations == 1, context + std::to_string(locations) + " Location headers");

    if (req.method != "GET") {
        FUZZ_CHECK(answer.body.empty(), context + "body " + printable(answer.body));
        return;
    }
    const std::string_view body = answer.body;
    const std::string head = "<a href=\"";
    const std::string tail = "\">" + std::string(quorvo::reasonPhrase(status)) + "</a>.\n\n";
    FUZZ_CHECK(
        body.starts_with(head) && body.ends_with(tail) && body.size() >= head.size() + tail.size(),
        context + "body " + printable(body));
    const std::string_view href = body.substr(head.size(), body.size() - head.size() - tail.size());
    FUZZ_CHECK(href.find_first_of("\"'<>") == std::string_view::npos, context + printable(href));
    FUZZ_CHECK(decodeEntities(href) == resolved, context + "href " + printable(href));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned options = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t lf = rest.find('\n');
    // Without a line feed the request path is the usual one of a short link.
    const std::string requestPath = lf == std::string_view::npos
                                        ? std::string("/abc12345")
                                        : "/" + std::string(rest.substr(0, lf));
    const std::string_view target = lf == std::string_view::npos ? rest : rest.substr(lf + 1);

    checkCleanPath(target);
    checkCleanPath(requestPath);
    checkResolved(target, requestPath);
    if (options & 0x10) checkResolved(target, "");
    const std::string location = quorvo::locationValue(target);
    FUZZ_CHECK(location == modelLocation(target),
               printable(target) + " gives " + printable(location));
    checkAnswer(target, requestPath, options);
    return 0;
}

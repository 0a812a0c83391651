/*
 * Escapes and unescapes URL text, splits query strings, normalises paths and resolves redirect
 * targets against a request path. The checkers at the top only accept or reject a view, while the
 * coding functions build new strings. parseQuery decodes through queryUnescape;
 * resolveRedirectTarget asks parseUrlReference whether a target is local and, if so, joins it to
 * the request path and hands it to cleanPath. Malformed input gives an empty optional, a skipped
 * field or, in resolveRedirectTarget, the target unchanged. Calls share nothing but constant
 * tables.
 */
#include "platform/url.h"

#include "platform/text.h"

namespace quorvo {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool isUnreserved(char c) {
    return isAsciiAlpha(c) || isAsciiDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}
bool isSubDelimiter(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// True when text[i] is "%" followed by two hex digits.
bool isEscapeAt(std::string_view text, size_t i) {
    // The length test comes first so that both digits exist: for "%4" at i = 0, 2 < 2 is false and
    // nothing past the end is read.
    return i + 2 < text.size() && text[i] == '%' && hexDigitValue(text[i + 1]) >= 0 &&
           hexDigitValue(text[i + 2]) >= 0;
}

bool hasValidEscapes(std::string_view text) {
    for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
        if (!isEscapeAt(text, i)) return false;
    }
    return true;
}

// Every byte of `text` is accepted by `allowed` or belongs to a valid %-escape.
template <class Allowed>
bool allowedOrEscaped(std::string_view text, Allowed allowed) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (!isEscapeAt(text, i)) return false;
            // Steps over the two digits; the loop's own increment steps over the '%'.
            i += 2;
        } else if (!allowed(text[i])) {
            return false;
        }
    }
    return true;
}

// Byte 0x2F splits into 2 and 15, giving "%2F" or "%2f" by the table passed. The byte must be
// unsigned, or the shift could give a negative index.
void appendEscaped(std::string& out, unsigned char byte, const char* hex) {
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 0x0F];
}

// Decodes in a single pass, so what an escape produces is not decoded again: "%2541" becomes
// "%41". One malformed escape voids the whole result.
std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (!isEscapeAt(text, i)) return std::nullopt;
            // For "%4A" this is 4 * 16 + 10 = 74, the byte 'J'. A zero byte can result too.
            out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Empty text passes, so a host followed by a bare ":" is accepted.
bool isPortText(std::string_view text) {
    for (char c : text) {
        if (!isAsciiDigit(c)) return false;
    }
    return true;
}

// An optional ":" and port after the host; `rest` is what follows the host proper.
bool isOptionalPort(std::string_view rest) {
    return rest.empty() || (rest.front() == ':' && isPortText(rest.substr(1)));
}

bool isValidUserinfo(std::string_view userinfo) {
    return allowedOrEscaped(
        userinfo, [](char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':'; });
}

// The host with its optional port, as written after any userinfo.
bool isValidHostPort(std::string_view hostPort) {
    // A bracketed literal has colons of its own, so the port is looked for only after the ']'. In
    // "[::1]:80" close is 4, the literal is "::1" and ":80" is left for the port check.
    if (!hostPort.empty() && hostPort.front() == '[') {
        size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return false;
        bool literalOk = allowedOrEscaped(hostPort.substr(1, close - 1), [](char c) {
            return isUnreserved(c) || isSubDelimiter(c) || c == ':';
        });
        return literalOk && isOptionalPort(hostPort.substr(close + 1));
    }
    // The first colon ends the host: "a:1:2" leaves ":1:2", which fails because the second colon
    // is not a digit. Without a colon, substr takes the whole text as host.
    size_t colon = hostPort.find(':');
    std::string_view host = hostPort.substr(0, colon);
    if (colon != std::string_view::npos && !isOptionalPort(hostPort.substr(colon))) return false;
    return allowedOrEscaped(host, [](char c) {
        // Bytes of non-ASCII names pass unescaped; the cast matters where char is signed.
        return isUnreserved(c) || isSubDelimiter(c) || static_cast<unsigned char>(c) >= 0x80;
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Percent-coding

namespace {
bool isPathByte(unsigned char c) {
    if (isAsciiAlnum(c)) return true;
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
            return true;
        default:
            return false;
    }
}
}  // namespace

// '%' is not a path byte, so "50%" becomes "50%25" and a path that is already escaped gets escaped
// again. Slashes stay, which keeps the division into segments.
std::string pathEscape(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (isPathByte(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Since a space turns into '+', a real '+' has to be escaped for queryUnescape to restore both: "a
// b+c" becomes "a+b%2Bc".
std::string queryEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (isUnreserved(c)) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            appendEscaped(out, static_cast<unsigned char>(c), kUpperHex);
        }
    }
    return out;
}

std::optional<std::string> queryUnescape(std::string_view text) { return unescape(text, true); }

// A '+' stays a plus sign here; it stands for a space only in queries.
std::optional<std::string> pathUnescape(std::string_view text) { return unescape(text, false); }

// ---------------------------------------------------------------------------
// Query strings

FormFields parseQuery(std::string_view rawQuery) {
    FormFields fields;
    while (!rawQuery.empty()) {
        size_t amp = rawQuery.find('&');
        std::string_view piece = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
        // A piece with a raw ';' is dropped whole. The test runs before decoding, so "%3B" still
        // arrives as data.
        if (piece.empty() || piece.find(';') != std::string_view::npos) continue;

        // Only the first '=' splits: "k=x=y" has the value "x=y". A piece without one is all key,
        // with an empty value.
        size_t eq = piece.find('=');
        auto key = queryUnescape(piece.substr(0, eq));
        if (!key) continue;
        auto value =
            queryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        if (!value) continue;
        fields.emplace_back(std::move(*key), std::move(*value));
    }
    return fields;
}

// A missing name and a present but empty value look the same to the caller. A found value is a
// view into `fields`, which must outlive it.
std::string_view firstValue(const FormFields& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (key == name) return value;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Paths

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    const size_t n = path.size();

    std::string out;
    out.reserve(n);
    size_t r = 0;       // next byte of `path` to read
    size_t dotdot = 0;  // length of `out` that ".." may not remove
    if (rooted) {
        out += '/';
        r = 1;
        dotdot = 1;
    }
    // Each turn consumes a slash or one element. For "/a/b/../c", `out` grows to "/a/b", falls
    // back to "/a" and ends as "/a/c". The order of the tests matters: once the "." case has
    // failed for a dot, a byte follows it, so reading path[r + 1] stays in range.
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                // Back up to the slash before the last element (or to `dotdot`).
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') --w;
                out.resize(w);
            } else if (!rooted) {
                // A relative path keeps the ".." elements it cannot resolve.
                if (!out.empty()) out += '/';
                out += "..";
                // Protects the ".." just kept, so that in "../.." the second does not remove the
                // first. In a rooted path a ".." at the root simply vanishes: "/../a" gives "/a".
                dotdot = out.size();
            }
        } else {
            // The separator goes in front of an element, not after it, so only the root itself
            // ends in a slash.
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
            for (; r < n && path[r] != '/'; ++r) out += path[r];
        }
    }
    // Elements can cancel out entirely, as in "a/..".
    if (out.empty()) return ".";
    return out;
}

// ---------------------------------------------------------------------------
// Redirect targets

std::optional<UrlReferenceParts> parseUrlReference(std::string_view text) {
    // 1. Control bytes anywhere.
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    }

    // 2. The fragment.
    if (size_t hash = text.find('#'); hash != std::string_view::npos) {
        // The fragment is cut off before the other steps so that a ':' or '?' inside it is not
        // taken for a scheme or query.
        if (!hasValidEscapes(text.substr(hash + 1))) return std::nullopt;
        text = text.substr(0, hash);
    }

    // 3. The scheme.
    UrlReferenceParts parts;
    std::string_view rest = text;
    // Letters may stand anywhere in a scheme, digits and "+-." only after the first character. Any
    // other character before a colon ends the scan with no scheme and `rest` still the whole text.
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (isAsciiAlpha(c)) continue;
        if (isAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return std::nullopt;
            parts.hasScheme = true;
            rest = text.substr(i + 1);
        }
        break;
    }

    // 4. The query.
    rest = rest.substr(0, rest.find('?'));

    const bool rooted = !rest.empty() && rest.front() == '/';
    // 5. Opaque.
    if (parts.hasScheme && !rooted) return parts;
    // 6. A colon in the first segment would read as a scheme.
    if (!parts.hasScheme && !rooted) {
        // "a_b:c" fails here, as '_' stopped the scheme scan; "x/a:b" passes because its colon
        // comes after a slash.
        std::string_view segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos) return std::nullopt;
    }

    // 7. The authority.
    if (rest.substr(0, 2) == "//" && (parts.hasScheme || rest.substr(0, 3) != "///")) {
        // For "//u@h:80/p" end is 8, so the authority is the 6 bytes "u@h:80" and `rest` becomes
        // "/p".
        size_t end = rest.find('/', 2);
        std::string_view authority = rest.substr(2, end == std::string_view::npos ? end : end - 2);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // Splitting at the last '@' leaves any earlier one in the userinfo, where it is not
        // allowed, so "a@b@h" is rejected.
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            if (!isValidUserinfo(authority.substr(0, at))) return std::nullopt;
            authority = authority.substr(at + 1);
        }
        if (!isValidHostPort(authority)) return std::nullopt;
        parts.hasHost = !authority.empty();
    }

    // 8. The path.
    if (!hasValidEscapes(rest)) return std::nullopt;
    return parts;
}

std::string resolveRedirectTarget(std::string_view target, std::string_view requestPath) {
    // A target that begins with a scheme ("https:") is taken as it is, however the rest reads: the
    // reference either has that scheme or does not parse. Such targets skip the parse.
    for (size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (isAsciiAlpha(c) || (i > 0 && (isAsciiDigit(c) || c == '+' || c == '-' || c == '.')))
            continue;
        if (c == ':' && i > 0) return std::string(target);
        break;
    }
    auto parts = parseUrlReference(target);
    if (!parts || parts->hasScheme || parts->hasHost) return std::string(target);

    std::string url;
    if (target.empty() || target.front() != '/') {
        // A relative target replaces whatever follows the last slash of the request path:
        // "../x?y=1" against "/a/b/c" joins to "/a/b/../x?y=1" and ends as "/a/x?y=1".
        std::string_view oldPath = requestPath.empty() ? std::string_view("/") : requestPath;
        size_t slash = oldPath.rfind('/');
        url.assign(oldPath.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    }
    url.append(target);

    std::string query;
    // The query is set aside so that dots and slashes in it are not cleaned as path elements.
    if (size_t question = url.find('?'); question != std::string::npos) {
        query = url.substr(question);
        url.resize(question);
    }
    // cleanPath drops a trailing slash, so it is noted here and put back. The result of cleanPath
    // is not empty, which back() relies on.
    const bool trailing = !url.empty() && url.back() == '/';
    std::string cleaned = cleanPath(url);
    if (trailing && cleaned.back() != '/') cleaned += '/';
    cleaned += query;
    return cleaned;
}

// Copies runs of printable ASCII whole and escapes the single byte that ends each run. '%' is
// kept, so existing escapes are not doubled; a line feed becomes "%0a" and the two bytes of "é"
// become "%c3%a9".
std::string locationValue(std::string_view target) {
    auto kept = [](unsigned char byte) { return byte >= 0x20 && byte < 0x7F; };
    std::string out;
    out.reserve(target.size());
    for (size_t i = 0; i < target.size();) {
        size_t run = i;
        while (run < target.size() && kept(static_cast<unsigned char>(target[run]))) ++run;
        out.append(target.substr(i, run - i));
        if (run == target.size()) break;
        appendEscaped(out, static_cast<unsigned char>(target[run]), kLowerHex);
        i = run + 1;
    }
    return out;
}

std::string htmlEscapeBasic(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto special = [](char c) { return c == '&' || c == '<' || c == '>' || c == '"' || c == '\''; };
    // Each turn copies up to the next special character, replaces it and drops both from the view.
    // Replacements go only to `out`, so the '&' of an added "&lt;" is not escaped again.
    for (;;) {
        size_t at = 0;
        while (at < text.size() && !special(text[at])) ++at;
        out.append(text.substr(0, at));
        if (at == text.size()) return out;
        switch (text[at]) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            default:
                out += "&#39;";
        }
        text.remove_prefix(at + 1);
    }
}

}  // namespace quorvo

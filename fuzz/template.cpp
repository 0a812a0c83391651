// Fuzzes the escaping of the dashboard page: the compiled-in templates/dashboard.html rendered
// with hostile values taken from the input (up to four links, and the user id).
//   - the page's skeleton (its tags in order with their attribute names, attribute values and
//     text removed, the content of <script>, <style> and <title> kept) equals the skeleton of
//     the page rendered with harmless values: no value opens, closes or splits a tag or
//     attribute;
//   - each onclick attribute, its character references decoded and then its JavaScript string
//     escapes undone, is exactly updateLink('ID') or deleteLink('ID') for the row's ID;
//   - the name field's id and value, the original URL's cell and the account line decode back
//     to their values (NUL as U+FFFD, as the HTML escaping writes it).
// Values are compared as a browser reads them: ill-formed UTF-8 as U+FFFD, one for each maximal
// ill-formed part, which is also what the escapers write in its place.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "platform/embedded.h"
#include "template/template_set.h"
#include "template/value.h"

namespace {

using quorvo::Value;
using quorvo::fuzz::printable;

// ---------------------------------------------------------------------------
// A small HTML tokenizer: enough for pages whose markup the template fixes.

struct Token {
    // Which fields are filled depends on the kind: tags use name and attributes, Text and Other
    // keep their characters in text. Character references stay undecoded here; the checks decode
    // them when they compare.
    enum class Kind { Start, End, Text, Other } kind;
    // Other kinds use it as a marker: "raw" on the content of a raw-text element, "!--" or "!" on
    // an Other token, and empty on ordinary text. The skeleton relies on "raw" to tell script
    // content from page text.
    std::string name;                                             // tag name in lower case
    std::vector<std::pair<std::string, std::string>> attributes;  // names lower case, raw values
    std::string text;  // text, or a raw-text element's content
};

// Folds ASCII letters only ('A' is 65, 'a' is 97) and ignores the locale, so the bytes of a
// multi-byte character pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// The five characters HTML counts as white space. The vertical tab that std::isspace would accept
// is not among them.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lowerText(std::string_view s) {
    std::string out;
    for (char c : s) out += lower(c);
    return out;
}

// Fails (gives nothing) on markup it cannot follow: an unterminated tag, comment or raw text.
std::optional<std::vector<Token>> tokenize(std::string_view html) {
    std::vector<Token> tokens;
    size_t i = 0;
    const size_t n = html.size();
    // Joins adjacent runs into one Text token and drops empty ones. With "a < b" the loop below
    // adds "a ", "<" and " b" separately, yet the result is a single token, and the cell and
    // account-line checks rely on that because they look at one token only.
    auto text = [&](std::string_view t) {
        if (t.empty()) return;
        if (!tokens.empty() && tokens.back().kind == Token::Kind::Text) {
            tokens.back().text += t;
        } else {
            tokens.push_back({Token::Kind::Text, {}, {}, std::string(t)});
        }
    };
    while (i < n) {
        if (html[i] != '<') {
            const size_t next = html.find('<', i);
            const size_t end = next == std::string_view::npos ? n : next;
            text(html.substr(i, end - i));
            i = end;
            continue;
        }
        if (html.substr(i, 4) == "<!--") {
            const size_t end = html.find("-->", i + 4);
            if (end == std::string_view::npos) return std::nullopt;
            // A comment is kept whole in the text, so the skeleton compares its content too and a
            // value that lands inside a comment shows up as a difference.
            tokens.push_back(
                {Token::Kind::Other, "!--", {}, std::string(html.substr(i, end + 3 - i))});
            i = end + 3;
            continue;
        }
        if (html.substr(i, 2) == "<!") {
            const size_t end = html.find('>', i);
            if (end == std::string_view::npos) return std::nullopt;
            tokens.push_back({Token::Kind::Other, "!", {}, lowerText(html.substr(i, end + 1 - i))});
            i = end + 1;
            continue;
        }
        const bool closing = i + 1 < n && html[i + 1] == '/';
        const size_t nameStart = i + (closing ? 2 : 1);
        // A "<" opens a tag only when a letter follows, directly or after "/". Otherwise just this
        // one character becomes text, and scanning resumes right behind it.
        if (nameStart >= n || !isLetter(html[nameStart])) {
            text("<");
            ++i;
            continue;
        }
        size_t j = nameStart;
        while (j < n && !isSpace(html[j]) && html[j] != '/' && html[j] != '>') ++j;
        Token tag{closing ? Token::Kind::End : Token::Kind::Start,
                  lowerText(html.substr(nameStart, j - nameStart)),
                  {},
                  {}};
        // Attributes.
        while (true) {
            while (j < n && (isSpace(html[j]) || html[j] == '/')) ++j;
            if (j >= n) return std::nullopt;
            if (html[j] == '>') {
                ++j;
                break;
            }
            // Here html[j] is no space, "/" or ">", so every turn of the loop moves forward:
            // either the name takes at least one character, or it is empty and the "=" is consumed
            // below.
            const size_t attrStart = j;
            while (j < n && !isSpace(html[j]) && html[j] != '=' && html[j] != '>' &&
                   html[j] != '/') {
                ++j;
            }
            std::string name = lowerText(html.substr(attrStart, j - attrStart));
            while (j < n && isSpace(html[j])) ++j;
            // Stays empty for an attribute without "=", so a bare name and name="" give the same
            // entry.
            std::string value;
            if (j < n && html[j] == '=') {
                ++j;
                while (j < n && isSpace(html[j])) ++j;
                if (j >= n) return std::nullopt;
                if (html[j] == '"' || html[j] == '\'') {
                    // Only the same kind of quote closes the value. A ">" or the other quote
                    // inside it is ordinary content and does not end the tag.
                    const size_t close = html.find(html[j], j + 1);
                    if (close == std::string_view::npos) return std::nullopt;
                    value = std::string(html.substr(j + 1, close - j - 1));
                    j = close + 1;
                } else {
                    // An unquoted value ends at white space or ">" but not at "/", so href=/a/b
                    // keeps its slashes.
                    const size_t start = j;
                    while (j < n && !isSpace(html[j]) && html[j] != '>') ++j;
                    value = std::string(html.substr(start, j - start));
                }
            }
            tag.attributes.emplace_back(std::move(name), std::move(value));
        }
        i = j;
        const bool rawText =
            tag.kind == Token::Kind::Start && (tag.name == "script" || tag.name == "style" ||
                                               tag.name == "title" || tag.name == "textarea");
        // Copied because the tag is moved into the list on the next line, while the search for the
        // matching end tag still needs the name.
        const std::string rawName = tag.name;
        tokens.push_back(std::move(tag));
        if (rawText) {
            // Inside these elements "<" starts no tag, so the content runs to the first "</"
            // followed by the element's own name in any letter case. A "</b>" within a script is
            // stepped over and stays content.
            size_t end = i;
            while (true) {
                end = html.find("</", end);
                if (end == std::string_view::npos) return std::nullopt;
                if (lowerText(html.substr(end + 2, rawName.size())) == rawName) break;
                end += 2;
            }
            tokens.push_back({Token::Kind::Text, "raw", {}, std::string(html.substr(i, end - i))});
            // Stops in front of the end tag, which the main loop then reads as an ordinary End
            // token.
            i = end;
        }
    }
    return tokens;
}

// The skeleton: tags and attribute names, raw-text content, no attribute values or text.
std::string skeleton(const std::vector<Token>& tokens) {
    // One line per tag makes a breakout visible: a value that closes its quote and adds onfocus=x
    // puts " onfocus" on its tag's line, and one that smuggles in <b> adds a line of its own.
    std::string out;
    for (const auto& t : tokens) {
        switch (t.kind) {
            case Token::Kind::Start:
                out += "<" + t.name;
                for (const auto& a : t.attributes) out += " " + a.first;
                out += ">\n";
                break;
            case Token::Kind::End:
                out += "</" + t.name + ">\n";
                break;
            case Token::Kind::Text:
                // Ordinary text is left out because it differs with the values. Raw content is
                // kept, since text that got into a script would be code.
                if (t.name == "raw") out += t.text + "\n";
                break;
            case Token::Kind::Other:
                out += t.text + "\n";
                break;
        }
    }
    return out;
}

// Gives the first attribute of that name, which is also the one a browser keeps when a name is
// repeated, or null when there is none. The pointer leads into the token and is valid only while
// the token list stays unchanged.
const std::string* attribute(const Token& t, std::string_view name) {
    for (const auto& a : t.attributes) {
        if (a.first == name) return &a.second;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Decoding what the page says

void appendUtf8(std::string& out, uint32_t cp) {
    // Shifts bind tighter than "|", so 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
    // U+FFFD comes out as EF BF BD, the same bytes browserView and asShown write, so replacements
    // made in different places compare equal.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // No upper check is needed: decodeReferences passes only values below 0x110000, and the
        // largest surrogate pair in decodeJsString gives 0x10FFFF.
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The -1 for anything else must be tested before the result is used in arithmetic.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Character references as a browser reads them in text and attribute values: numeric ones and
// the few named ones an escaper writes. An "&" that starts none of them stands for itself.
std::string decodeReferences(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '&') {
            out += s[i++];
            continue;
        }
        const size_t semi = s.find(';', i);
        // A semicolon more than 12 characters on belongs to later text, so the "&" is taken as
        // plain.
        if (semi == std::string_view::npos || semi - i > 12) {
            out += s[i++];
            continue;
        }
        const std::string_view ref = s.substr(i + 1, semi - i - 1);
        std::optional<uint32_t> cp;
        if (ref == "amp") cp = '&';
        if (ref == "lt") cp = '<';
        if (ref == "gt") cp = '>';
        if (ref == "quot") cp = '"';
        if (ref == "apos") cp = '\'';
        if (ref.size() >= 2 && ref[0] == '#') {
            const bool hex = ref[1] == 'x' || ref[1] == 'X';
            uint32_t v = 0;
            // At least one digit must follow "#" or "#x"; "&#x;" therefore stays as it is written.
            bool ok = ref.size() > (hex ? 2U : 1U);
            for (size_t k = hex ? 2 : 1; k < ref.size() && ok; ++k) {
                const int d = hexDigit(ref[k]);
                // The range test looks at v before this digit is added. That bounds the next
                // product at about 16 times 0x110000, which fits in 32 bits, so a long number
                // cannot wrap round to a valid code point. After a bad digit the new v is
                // meaningless, but ok is false and it is never used.
                ok = d >= 0 && (hex || d < 10) && v < 0x110000;
                v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
            }
            if (ok && v < 0x110000) cp = v == 0 ? 0xFFFD : v;
        }
        if (!cp) {
            // Only the "&" is given out and reading goes on with the next character, so a
            // reference behind it is still found: "&&lt;" becomes "&<".
            out += s[i++];
            continue;
        }
        appendUtf8(out, *cp);
        i = semi + 1;
    }
    return out;
}

// The body of a single-quoted JavaScript string with its escapes undone; nothing when the text
// holds what would end or break the string (a raw quote or line end, a dangling backslash).
std::optional<std::string> decodeJsString(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Reached only for characters without a backslash, because an escaped one is consumed
        // together with its backslash further down.
        if (c == '\'' || c == '\n' || c == '\r') return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == s.size()) return std::nullopt;
        const char e = s[i];
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'f':
                out += '\f';
                break;
            case 'b':
                out += '\b';
                break;
            case 'v':
                out += '\v';
                break;
            case '0':
                // "\0" means NUL only when no digit follows; "\01" would be an octal escape and is
                // refused like the others below.
                if (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') return std::nullopt;
                out += '\0';
                break;
            case 'x': {
                if (i + 2 >= s.size() || hexDigit(s[i + 1]) < 0 || hexDigit(s[i + 2]) < 0) {
                    return std::nullopt;
                }
                // The two digits name a code point, not a byte: "\xe9" adds the two UTF-8 bytes C3
                // A9.
                appendUtf8(out,
                           static_cast<uint32_t>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
                i += 2;
                break;
            }
            case 'u': {
                // Reads four hex digits starting at the given position, or gives -1 when the text
                // is too short or one of them is no hex digit. It does not move i; the callers do.
                auto unit = [&](size_t at) -> int {
                    if (at + 4 > s.size()) return -1;
                    int v = 0;
                    for (size_t k = at; k < at + 4; ++k) {
                        if (hexDigit(s[k]) < 0) return -1;
                        v = v * 16 + hexDigit(s[k]);
                    }
                    return v;
                };
                const int u = unit(i + 1);
                if (u < 0) return std::nullopt;
                // Leaves i on the last digit, and the loop's own ++i then steps past the escape.
                i += 4;
                if (u >= 0xD800 && u <= 0xDBFF && i + 2 < s.size() && s[i + 1] == '\\' &&
                    s[i + 2] == 'u') {
                    const int low = unit(i + 3);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        appendUtf8(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
                                            (static_cast<uint32_t>(low) - 0xDC00));
                        i += 6;
                        break;
                    }
                }
                // A surrogate without its partner is written as three bytes starting with ED.
                // browserView does not accept them as a character, since after ED only 80 to 9F
                // fits.
                appendUtf8(out, static_cast<uint32_t>(u));
                break;
            }
            default:
                // What remains stands for itself, such as the quote in "\'" or the slash in "\/".
                if (e >= '1' && e <= '9') return std::nullopt;  // octal escapes
                out += e;
                break;
        }
    }
    return out;
}

// The text as a browser's UTF-8 decoder reads it: each maximal part of an ill-formed sequence
// (a lead byte with the continuation bytes that fit it) becomes one U+FFFD.
std::string browserView(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        if (lead < 0x80) {
            out += s[i++];
            continue;
        }
        // Remains 0 for bytes that can begin no character: stray continuation bytes, C0, C1 and
        // everything from F5 up. Each of those becomes one U+FFFD by itself.
        size_t need = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            // The narrower range for the second byte rules out overlong forms (after E0 and F0),
            // surrogates (after ED) and code points above 0x10FFFF (after F4).
            lo = lead == 0xE0 ? 0xA0 : 0x80;
            hi = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            lo = lead == 0xF0 ? 0x90 : 0x80;
            hi = lead == 0xF4 ? 0x8F : 0xBF;
        }
        size_t j = i + 1;
        bool ok = need > 0;
        for (size_t k = 0; k < need; ++k, ++j) {
            const auto b = j < s.size() ? static_cast<unsigned char>(s[j]) : 0;
            if (j >= s.size() || b < lo || b > hi) {
                ok = false;
                break;
            }
            // Only the second byte has a special range; later ones may be anything from 80 to BF.
            lo = 0x80;
            hi = 0xBF;
        }
        if (ok) {
            out.append(s.substr(i, j - i));
        } else {
            out += "\xEF\xBF\xBD";
        }
        // A byte that did not fit is not skipped but read again as a possible lead. E2 28 A1 gives
        // U+FFFD for E2, then "(", then U+FFFD for A1.
        i = j;
    }
    return out;
}

// What an HTML context shows of a value: NUL as U+FFFD, ill-formed UTF-8 as the browser reads it.
std::string asShown(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\0') {
            out += "\xEF\xBF\xBD";
        } else {
            out += c;
        }
    }
    // The inserted EF cannot complete a broken sequence in front of it, as it is no continuation
    // byte: C3 followed by NUL shows as two U+FFFD.
    return browserView(out);
}

// ---------------------------------------------------------------------------
// The page

struct LinkData {
    std::string id;
    std::string originalURL;
    std::string shortURL;
};

// Both the hostile and the harmless page get their data here, so for the same number of links they
// differ in the text values alone, which is what makes their skeletons comparable.
Value pageData(const std::vector<LinkData>& links, const std::string& userId) {
    std::vector<Value> rows;
    for (const auto& l : links) {
        rows.push_back(Value::record({{"ID", Value::text(l.id)},
                                      {"OriginalURL", Value::text(l.originalURL)},
                                      {"ShortURL", Value::text(l.shortURL)},
                                      {"UserID", Value::text("")}}));
    }
    // As the dashboard's handler gives it with the API off.
    return Value::record({{"links", Value::list(std::move(rows))},
                          {"userId", Value::text(userId)},
                          {"apiKeys", Value::boolean(false)}});
}

// Parsed on the first call and not deleted afterwards, so the reference stays good for the whole
// run and each input pays only for rendering.
const quorvo::TemplateSet& templates() {
    static const quorvo::TemplateSet* set = [] {
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& file : quorvo::embeddedFiles()) {
            if (file.path == "templates/dashboard.html") {
                // Registered without its directory, because render asks for it under this shorter
                // name.
                files.emplace_back("dashboard.html", std::string(file.bytes));
            }
        }
        FUZZ_CHECK(files.size() == 1, std::string("templates/dashboard.html is not compiled in"));
        auto parsed = quorvo::TemplateSet::parse(files);
        FUZZ_CHECK(parsed, parsed.error().text);
        return new quorvo::TemplateSet(std::move(*parsed));
    }();
    return *set;
}

std::string render(const std::vector<LinkData>& links, const std::string& userId) {
    std::string out;
    auto rendered = templates().render("dashboard.html", pageData(links, userId), out);
    // A rendering error fails the run, so no input value may make the template give up.
    FUZZ_CHECK(rendered, rendered.error().text);
    return out;
}

// The skeleton of the page with `count` links of harmless values, made once per count.
const std::string& harmlessSkeleton(size_t count) {
    // Entry k is the skeleton for k links; a first call with count 2 renders the pages for 0, 1
    // and 2. A later call that adds entries may move the strings, so the returned reference should
    // not be held across calls.
    static std::vector<std::string> made;
    while (made.size() <= count) {
        const std::vector<LinkData> harmless(made.size(), LinkData{"1", "https://e.test/", "s"});
        const auto tokens = tokenize(render(harmless, "1"));
        FUZZ_CHECK(tokens, std::string("the harmless page does not tokenize"));
        made.push_back(skeleton(*tokens));
    }
    return made[count];
}

}  // namespace

// Loads the template before the first input, so a missing or unparsable page fails at once and is
// not blamed on an input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)templates();
    return 0;
}

// The skeleton is compared first and the values afterwards, since finding the values by their tags
// makes sense only once the markup is known to be intact.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    // Once the input is used up the provider gives the lowest number and empty strings, so even an
    // empty input renders a page. The order of these draws decides which bytes fill which field;
    // changing it gives saved inputs another meaning.
    std::vector<LinkData> links(provider.ConsumeIntegralInRange<size_t>(0, 4));
    for (auto& link : links) {
        link.id = provider.ConsumeRandomLengthString(64);
        link.shortURL = provider.ConsumeRandomLengthString(64);
        link.originalURL = provider.ConsumeRandomLengthString(128);
    }
    const std::string userId = provider.ConsumeRemainingBytesAsString();

    const std::string page = render(links, userId);

    std::string context = "user " + printable(userId) + "\n";
    for (const auto& l : links) {
        context += "link ID " + printable(l.id) + " ShortURL " + printable(l.shortURL) +
                   " OriginalURL " + printable(l.originalURL) + "\n";
    }

    const auto tokens = tokenize(page);
    FUZZ_CHECK(tokens, context + "the page does not tokenize");
    const std::string shape = skeleton(*tokens);
    const std::string& plainShape = harmlessSkeleton(links.size());
    if (shape != plainShape) {
        size_t at = 0;
        while (at < shape.size() && at < plainShape.size() && shape[at] != plainShape[at]) ++at;
        while (at < shape.size() && at < plainShape.size() && shape[at] == plainShape[at]) ++at;
        // Shows up to 200 characters before the difference and 200 from it on. The position never
        // passes the end of the shorter skeleton, so both substr calls start within their strings.
        const size_t from = at > 200 ? at - 200 : 0;
        FUZZ_CHECK(false, context + "skeleton differs near\n" + shape.substr(from, 400) +
                              "\nharmless:\n" + plainShape.substr(from, 400));
    }

    // Row by row: the values decode back from where they stand.
    size_t inputs = 0;
    // Two onclick attributes belong to each row, so half the count is the row and an even count
    // means the update call. With handlers at 4 the next one must be updateLink for links[2].
    size_t handlers = 0;
    size_t rowCells = 0;
    for (size_t k = 0; k < tokens->size(); ++k) {
        const Token& t = (*tokens)[k];
        if (t.kind != Token::Kind::Start) continue;
        const std::string* id = attribute(t, "id");
        if (t.name == "input" && id && id->starts_with("new-name-")) {
            // Checked before indexing, so a surplus field fails here and does not read past the
            // links.
            FUZZ_CHECK(inputs < links.size(), context);
            const LinkData& link = links[inputs++];
            FUZZ_CHECK(browserView(decodeReferences(*id)) == "new-name-" + asShown(link.id),
                       context + "id=" + printable(*id));
            const std::string* value = attribute(t, "value");
            FUZZ_CHECK(value && browserView(decodeReferences(*value)) == asShown(link.shortURL),
                       context + "value=" + printable(value ? *value : ""));
        }
        if (const std::string* onclick = attribute(t, "onclick")) {
            const size_t row = handlers / 2;
            FUZZ_CHECK(row < links.size(), context);
            const std::string call = handlers++ % 2 == 0 ? "updateLink('" : "deleteLink('";
            const std::string js = decodeReferences(*onclick);
            // The length test keeps the opening and closing quote apart. "updateLink(')" has 13
            // characters and passes both other tests with one shared quote, and the subtraction
            // below (13 - 12 - 2) would wrap. An empty ID needs 14.
            FUZZ_CHECK(js.starts_with(call) && js.ends_with("')") && js.size() >= call.size() + 2,
                       context + "onclick=" + printable(*onclick));
            const auto argument = decodeJsString(
                std::string_view(js).substr(call.size(), js.size() - call.size() - 2));
            // Compared through browserView and not asShown, because a JavaScript escape can carry
            // a real NUL, which must come back as NUL and not as U+FFFD.
            FUZZ_CHECK(argument && browserView(*argument) == browserView(links[row].id),
                       context + "onclick=" + printable(*onclick) + " passes " +
                           (argument ? printable(*argument) : std::string("a broken string")));
        }
        if (t.name == "tr" && attribute(t, "class") && *attribute(t, "class") == "border-b") {
            FUZZ_CHECK(rowCells < links.size(), context);
            // The first cell's text is the original URL.
            size_t c = k + 1;
            while (c < tokens->size() && (*tokens)[c].kind != Token::Kind::Start) ++c;
            FUZZ_CHECK(c + 1 < tokens->size() && (*tokens)[c].name == "td", context);
            const Token& cell = (*tokens)[c + 1];
            // An empty cell has no Text token, so the token after the td is a tag and counts as
            // empty text.
            const std::string shown = cell.kind == Token::Kind::Text ? cell.text : "";
            FUZZ_CHECK(browserView(decodeReferences(shown)) == asShown(links[rowCells].originalURL),
                       context + "cell " + printable(shown));
            ++rowCells;
        }
        if (t.name == "small") {
            const Token& line = (*tokens)[k + 1];
            // The whole token must match, so nothing may stand between the label and the ID or
            // after the ID before the next tag.
            FUZZ_CHECK(line.kind == Token::Kind::Text && browserView(decodeReferences(line.text)) ==
                                                             "Account ID: " + asShown(userId),
                       context + "account line " + printable(line.text));
        }
    }
    // The checks above run only for elements that were found; these totals make sure that none of
    // the rows' fields, buttons or cells was missing.
    FUZZ_CHECK(inputs == links.size() && handlers == 2 * links.size() && rowCells == links.size(),
               context + "rows missing");
    return 0;
}

#include "template/context.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace quorvo::detail {

namespace {

// ---------------------------------------------------------------------------------------------
// The context: where the output stands at a point of the template.

// The HTML tokenizer states that matter here. TagName and AttrName occur only inside one text
// node: at the end of a text they are closed and remembered as an open name (Open below).
enum class State : std::uint8_t {
    Text,              // text; `element` tells whether inside a raw-text or RCDATA element
    TagOpen,           // after "<"
    EndTagOpen,        // after "</"
    MarkupOpen,        // after "<!"
    MarkupOpenDash,    // after "<!-"
    BogusComment,      // "<!x", "<?", "</ x": up to ">"
    CommentStart,      // after "<!--"
    CommentStartDash,  // after "<!---"
    Comment,
    CommentEndDash,  // "-" inside a comment
    CommentEnd,      // "--" inside a comment
    CommentEndBang,  // "--!" inside a comment
    TagName,
    BeforeAttr,  // inside a tag, between attributes; `attr` is what a "=" would give a value to
    AttrName,
    BeforeValue,  // after "="
    AttrValue,
    RawLessThan,          // "<" inside a raw-text or RCDATA element
    RawLessThanBang,      // "<!" inside <script>
    RawLessThanBangDash,  // "<!-" inside <script>
    RawEndTag,            // "</" and `rawMatched` letters of the element's own name
};

// Elements whose content is not ordinary markup. In BeforeAttr, the element the tag opens; in
// Text, the element whose content this is.
enum class Element : std::uint8_t {
    None,
    Script,
    Style,
    Textarea,
    Title,
    Xmp,
    Iframe,
    Noembed,
    Noframes,
    Plaintext,
};

// What an attribute's value is: plain text, a URL, JavaScript (event handlers), CSS (style) or
// HTML (srcdoc). Conflict: branches ended on different attribute names.
enum class Attr : std::uint8_t { None, Plain, Url, Js, Css, Html, Conflict };

enum class Delim : std::uint8_t { None, Double, Single, Unquoted };

// The JavaScript tokenizer inside a quoted event-handler attribute, on decoded characters.
enum class Js : std::uint8_t {
    None,
    Code,
    CodeSlash,       // "/" in code: a comment, a division or a regular expression
    CodeLt,          // "<" in code, maybe the start of "<!--"
    CodeLtBang,      // "<!" in code
    CodeLtBangDash,  // "<!-" in code
    CodeDash,        // "-" at the start of a line, maybe the start of "-->"
    CodeDashDash,    // "--" at the start of a line
    SqString,
    SqEscape,
    DqString,
    DqEscape,
    Regexp,
    RegexpEscape,
    RegexpClass,
    RegexpClassEscape,
    LineComment,
    BlockComment,
    BlockCommentStar,
};

// What a "/" in JavaScript code would begin.
enum class Slash : std::uint8_t { Regexp, DivOp, Unknown };

// How far a quoted URL-valued attribute value has come: nothing yet, one "/", a path of this site
// ("/" and then neither "/" nor "\\"), or anything else.
enum class UrlPath : std::uint8_t { Start, Slash, Path, Other };

// A name that the last text ended with and that the next text must not go on with.
enum class Open : std::uint8_t { None, TagName, AttrName, JsWord };

struct Context {
    State state = State::Text;
    Element element = Element::None;
    Attr attr = Attr::None;
    Delim delim = Delim::None;
    Js js = Js::None;
    Slash slash = Slash::Regexp;
    char run = 0;             // the "+" or "-" that the last code characters repeat, or 0
    bool runOdd = false;      // whether that run is odd ("++" is no operator before a regexp)
    bool lineStart = false;   // only blanks and comments since the start of a line
    bool afterDigit = false;  // the last code character was a digit ("42." precedes a division)
    std::uint8_t rawMatched = 0;
    Open open = Open::None;
    bool svg = false;  // inside an inline <svg> drawing
    UrlPath urlPath = UrlPath::Start;

    bool operator==(const Context&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Names.

bool isHtmlSpace(unsigned char b) {
    return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
}

bool isAsciiAlpha(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

bool isAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }

bool isAsciiAlnum(unsigned char b) { return isAsciiAlpha(b) || isAsciiDigit(b); }

char toLower(unsigned char b) {
    return static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
}

struct ElementName {
    std::string_view name;
    Element element;
};

constexpr std::array<ElementName, 9> kElements = {{
    {"script", Element::Script},
    {"style", Element::Style},
    {"textarea", Element::Textarea},
    {"title", Element::Title},
    {"xmp", Element::Xmp},
    {"iframe", Element::Iframe},
    {"noembed", Element::Noembed},
    {"noframes", Element::Noframes},
    {"plaintext", Element::Plaintext},
}};

Element elementOf(std::string_view name) {
    for (const auto& e : kElements) {
        if (e.name == name) return e.element;
    }
    return Element::None;
}

std::string_view nameOf(Element element) {
    for (const auto& e : kElements) {
        if (e.element == element) return e.name;
    }
    return "";
}

// The elements of an inline <svg> drawing that are followed (lower case).
bool isSvgDrawing(std::string_view name) {
    static constexpr std::array<std::string_view, 13> kDrawing = {
        "svg",     "g",    "rect",  "line", "polyline", "polygon", "path",
        "circle",  "ellipse", "text", "tspan", "title", "desc"};
    return std::find(kDrawing.begin(), kDrawing.end(), name) != kDrawing.end();
}

bool isRcdata(Element e) { return e == Element::Textarea || e == Element::Title; }

constexpr std::array<std::string_view, 21> kUrlAttributes = {
    "action", "archive",    "background", "cite", "classid",  "codebase", "data",
    "dynsrc", "formaction", "href",       "icon", "longdesc", "lowsrc",   "manifest",
    "ping",   "poster",     "profile",    "src",  "srcset",   "usemap",   "xmlns",
};

// What the value of the attribute `name` (lower case) holds. "data-x" is judged as "x", and
// "p:x" as "x" (but every "xmlns:x" holds a URL); names holding "src", "uri" or "url" are taken
// for URLs, and names starting with "on" for event handlers.
Attr attrKind(std::string_view name) {
    if (name.substr(0, 5) == "data-") {
        name.remove_prefix(5);
    } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
        if (name.substr(0, colon) == "xmlns") return Attr::Url;
        name.remove_prefix(colon + 1);
    }
    if (std::find(kUrlAttributes.begin(), kUrlAttributes.end(), name) != kUrlAttributes.end()) {
        return Attr::Url;
    }
    if (name == "style") return Attr::Css;
    if (name == "srcdoc") return Attr::Html;
    if (name.substr(0, 2) == "on") return Attr::Js;
    for (std::string_view part : {"src", "uri", "url"}) {
        if (name.find(part) != std::string_view::npos) return Attr::Url;
    }
    return Attr::Plain;
}

// ---------------------------------------------------------------------------------------------
// JavaScript characters.

bool isJsLineTerminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

bool isJsSpace(char32_t c) {
    return c == '\t' || c == 0x0B || c == 0x0C || c == ' ' || c == 0xA0 || c == 0xFEFF ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Letters, digits, "_", "$", "\" (of escapes) and every other non-ASCII character.
bool isJsWordChar(char32_t c) {
    if (c >= 0x80) return !isJsSpace(c) && !isJsLineTerminator(c);
    return isAsciiAlnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '\\';
}

// Keywords after which a "/" starts a regular expression.
constexpr std::array<std::string_view, 15> kRegexpPrecederKeywords = {
    "break",      "case",   "continue", "delete", "do",     "else", "finally", "in",
    "instanceof", "return", "throw",    "try",    "typeof", "void", "yield",
};

// ---------------------------------------------------------------------------------------------
// Character references inside event-handler attributes, which the browser decodes before it
// reads the JavaScript. Only references whose meaning is certain here are accepted: numeric
// ones, those that name ASCII punctuation or blanks, and the few legacy ones without ";".

struct NamedReference {
    std::string_view name;
    char32_t first;
    char32_t second;  // 0 for one character
};

constexpr std::array<NamedReference, 59> kNamedReferences = {{
    {"Tab", '\t', 0},
    {"NewLine", '\n', 0},
    {"excl", '!', 0},
    {"quot", '"', 0},
    {"QUOT", '"', 0},
    {"num", '#', 0},
    {"dollar", '$', 0},
    {"percnt", '%', 0},
    {"amp", '&', 0},
    {"AMP", '&', 0},
    {"apos", '\'', 0},
    {"lpar", '(', 0},
    {"rpar", ')', 0},
    {"ast", '*', 0},
    {"midast", '*', 0},
    {"plus", '+', 0},
    {"comma", ',', 0},
    {"period", '.', 0},
    {"sol", '/', 0},
    {"colon", ':', 0},
    {"semi", ';', 0},
    {"lt", '<', 0},
    {"LT", '<', 0},
    {"equals", '=', 0},
    {"gt", '>', 0},
    {"GT", '>', 0},
    {"quest", '?', 0},
    {"commat", '@', 0},
    {"lsqb", '[', 0},
    {"lbrack", '[', 0},
    {"bsol", '\\', 0},
    {"rsqb", ']', 0},
    {"rbrack", ']', 0},
    {"Hat", '^', 0},
    {"lowbar", '_', 0},
    {"UnderBar", '_', 0},
    {"grave", '`', 0},
    {"DiacriticalGrave", '`', 0},
    {"lcub", '{', 0},
    {"lbrace", '{', 0},
    {"verbar", '|', 0},
    {"vert", '|', 0},
    {"VerticalLine", '|', 0},
    {"rcub", '}', 0},
    {"rbrace", '}', 0},
    {"nbsp", 0xA0, 0},
    {"NonBreakingSpace", 0xA0, 0},
    {"ensp", 0x2002, 0},
    {"emsp", 0x2003, 0},
    {"emsp13", 0x2004, 0},
    {"emsp14", 0x2005, 0},
    {"numsp", 0x2007, 0},
    {"puncsp", 0x2008, 0},
    {"thinsp", 0x2009, 0},
    {"ThinSpace", 0x2009, 0},
    {"hairsp", 0x200A, 0},
    {"VeryThinSpace", 0x200A, 0},
    {"MediumSpace", 0x205F, 0},
    {"ThickSpace", 0x205F, 0x200A},
}};

// Legacy references that the browser also decodes without ";". Any other legacy one (such as
// &copy) decodes to a Latin-1 letter or sign, which reads like a name character here as well.
constexpr std::array<std::string_view, 9> kLegacyReferences = {
    "amp", "AMP", "lt", "LT", "gt", "GT", "quot", "QUOT", "nbsp",
};

struct Decoded {
    char32_t cps[2];
    int count;
    std::size_t length;  // bytes of the text consumed
};

struct ReferenceFault {
    std::string message;
};

// Reads what the browser makes of the "&" at text[i] inside an attribute value.
std::variant<Decoded, ReferenceFault> readReference(std::string_view text, std::size_t i) {
    const Decoded literal{{'&', 0}, 1, 1};
    const ReferenceFault split{
        "a character reference in an event handler cannot be split by an "
        "action"};
    std::size_t j = i + 1;
    if (j == text.size()) return split;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };

    if (at(j) == '#') {
        std::size_t k = j + 1;
        bool hex = k < text.size() && (at(k) == 'x' || at(k) == 'X');
        if (hex) ++k;
        std::size_t digits = k;
        std::uint32_t value = 0;
        while (k < text.size()) {
            unsigned char b = at(k);
            int d = isAsciiDigit(b)               ? b - '0'
                    : hex && b >= 'a' && b <= 'f' ? b - 'a' + 10
                    : hex && b >= 'A' && b <= 'F' ? b - 'A' + 10
                                                  : -1;
            if (d < 0) break;
            value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d),
                                            0x110000);
            ++k;
        }
        if (k == text.size()) return split;
        if (k == digits) return literal;  // "&#" without digits is text
        if (at(k) == ';') ++k;
        char32_t cp = value;
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
            (cp >= 0x80 && cp <= 0x9F)) {
            cp = 0xFFFD;  // replaced, or a Windows-1252 sign: none of them matters to the reading
        }
        return Decoded{{cp, 0}, 1, k - i};
    }

    if (!isAsciiAlnum(at(j))) return literal;
    std::size_t k = j;
    while (k < text.size() && isAsciiAlnum(at(k))) ++k;
    if (k == text.size()) return split;
    std::string_view name = text.substr(j, k - j);
    if (at(k) == ';') {
        for (const auto& ref : kNamedReferences) {
            if (ref.name == name)
                return Decoded{{ref.first, ref.second}, ref.second ? 2 : 1, k + 1 - i};
        }
        return ReferenceFault{"unsupported character reference \"&" + std::string(name) +
                              ";\" in an event handler: write it as a numeric reference"};
    }
    bool legacy = std::find(kLegacyReferences.begin(), kLegacyReferences.end(), name) !=
                  kLegacyReferences.end();
    if (legacy && at(k) != '=') {
        for (const auto& ref : kNamedReferences) {
            if (ref.name == name) return Decoded{{ref.first, 0}, 1, k - i};
        }
    }
    return literal;
}

// ---------------------------------------------------------------------------------------------
// Describing contexts, for messages.

std::string describeJs(const Context& c) {
    switch (c.js) {
        case Js::SqString:
            return "a single-quoted JavaScript string";
        case Js::DqString:
            return "a double-quoted JavaScript string";
        case Js::SqEscape:
        case Js::DqEscape:
            return "a JavaScript string, after a backslash";
        case Js::Regexp:
        case Js::RegexpEscape:
        case Js::RegexpClass:
        case Js::RegexpClassEscape:
            return "a JavaScript regular expression";
        case Js::LineComment:
        case Js::BlockComment:
        case Js::BlockCommentStar:
            return "a JavaScript comment";
        case Js::Code:
            if (c.run != 0) return std::string("JavaScript code, after ") + c.run;
            return c.slash == Slash::Regexp  ? "JavaScript code where / starts a regular expression"
                   : c.slash == Slash::DivOp ? "JavaScript code where / divides"
                                             : "JavaScript code";
        default:
            return "JavaScript code, inside an unfinished token";
    }
}

std::string describe(const Context& c) {
    switch (c.state) {
        case State::Text:
            if (c.svg) return "an inline <svg> drawing";
            if (c.element == Element::None) return "HTML text";
            return "the text of a <" + std::string(nameOf(c.element)) + "> element";
        case State::TagOpen:
        case State::EndTagOpen:
            return "an unfinished tag";
        case State::MarkupOpen:
        case State::MarkupOpenDash:
        case State::BogusComment:
        case State::CommentStart:
        case State::CommentStartDash:
        case State::Comment:
        case State::CommentEndDash:
        case State::CommentEnd:
        case State::CommentEndBang:
            return "an HTML comment";
        case State::TagName:
        case State::BeforeAttr:
        case State::AttrName:
            if (c.element == Element::None) return "a tag";
            return "a <" + std::string(nameOf(c.element)) + "> tag";
        case State::BeforeValue:
            return "a tag, after \"=\"";
        case State::AttrValue: {
            std::string d = c.delim == Delim::Double   ? "a double-quoted "
                            : c.delim == Delim::Single ? "a single-quoted "
                                                       : "an unquoted ";
            switch (c.attr) {
                case Attr::Url:
                    return d + "URL-valued attribute value";
                case Attr::Css:
                    return d + "style attribute value";
                case Attr::Html:
                    return d + "srcdoc attribute value";
                case Attr::Js:
                    if (c.delim == Delim::Unquoted) return d + "event-handler attribute value";
                    return describeJs(c) + " in " + d + "event-handler attribute value";
                default:
                    return d + "attribute value";
            }
        }
        case State::RawLessThan:
        case State::RawLessThanBang:
        case State::RawLessThanBangDash:
        case State::RawEndTag:
            return "a possible end tag in a <" + std::string(nameOf(c.element)) + "> element";
    }
    return "an unknown context";
}

// Why no value may be printed in `c`, or nothing when one may.
std::optional<std::string_view> printRefusal(const Context& c) {
    switch (c.state) {
        case State::Text:
            switch (c.element) {
                case Element::None:
                case Element::Textarea:
                case Element::Title:
                    return std::nullopt;
                case Element::Script:
                    return "inside a <script> element";
                case Element::Style:
                    return "inside a <style> element";
                default:
                    return "inside a raw-text element";
            }
        case State::TagOpen:
        case State::EndTagOpen:
        case State::TagName:
            return "inside a tag name";
        case State::MarkupOpen:
        case State::MarkupOpenDash:
        case State::BogusComment:
        case State::CommentStart:
        case State::CommentStartDash:
        case State::Comment:
        case State::CommentEndDash:
        case State::CommentEnd:
        case State::CommentEndBang:
            return "inside an HTML comment";
        case State::BeforeAttr:
        case State::AttrName:
            return c.open == Open::TagName ? "inside a tag name" : "inside an attribute name";
        case State::BeforeValue:
            return "as an unquoted attribute value";
        case State::AttrValue:
            if (c.delim == Delim::Unquoted) return "inside an unquoted attribute value";
            switch (c.attr) {
                case Attr::Url:
                    // Past the first segment of a path of this site, a value printed as a
                    // path segment cannot send the link to another site or scheme.
                    if (c.urlPath == UrlPath::Path) {
                        return std::nullopt;
                    }
                    return "inside a URL-valued attribute";
                case Attr::Css:
                    return "inside a style attribute";
                case Attr::Html:
                    return "inside a srcdoc attribute";
                case Attr::Js:
                    break;
                default:
                    return std::nullopt;
            }
            switch (c.js) {
                case Js::SqString:
                case Js::DqString:
                    return std::nullopt;
                case Js::SqEscape:
                case Js::DqEscape:
                    return "right after a backslash in a JavaScript string";
                case Js::Regexp:
                case Js::RegexpEscape:
                case Js::RegexpClass:
                case Js::RegexpClassEscape:
                    return "inside a JavaScript regular expression";
                case Js::LineComment:
                case Js::BlockComment:
                case Js::BlockCommentStar:
                    return "inside a JavaScript comment";
                default:
                    return "in JavaScript outside a quoted string";
            }
        case State::RawLessThan:
        case State::RawLessThanBang:
        case State::RawLessThanBangDash:
        case State::RawEndTag:
            if (isRcdata(c.element)) return "inside a tag name";
            if (c.element == Element::Script) return "inside a <script> element";
            if (c.element == Element::Style) return "inside a <style> element";
            return "inside a raw-text element";
    }
    return "in an unknown context";
}

Escaper escaperFor(const Context& c) {
    if (c.state == State::AttrValue && c.attr == Attr::Url) return Escaper::UrlPathSegment;
    return c.state == State::AttrValue && c.attr == Attr::Js ? Escaper::JsStringInHtml
                                                             : Escaper::Html;
}

// The context after either of two ways, or nothing when they differ in what matters: the name
// they may end with merges, and so do the attribute a "=" would belong to (Conflict when they
// disagree) and what a "/" would begin (Unknown when they disagree).
std::optional<Context> join(const Context& a, const Context& b) {
    Context x = a;
    Context y = b;
    x.open = y.open = Open::None;
    if (x.state == State::BeforeAttr) x.attr = y.attr = Attr::None;
    if (x.js == Js::Code) x.slash = y.slash = Slash::Regexp;
    if (x != y) return std::nullopt;

    Context joined = a;
    if (joined.open == Open::None) joined.open = b.open;
    if (a.state == State::BeforeAttr && a.attr != b.attr) joined.attr = Attr::Conflict;
    if (a.js == Js::Code && a.slash != b.slash) joined.slash = Slash::Unknown;
    return joined;
}

// ---------------------------------------------------------------------------------------------
// The scanner: carries a context through one text node.

class Scanner {
public:
    Scanner(std::string_view templateName, Context start) : name_(templateName), c_(start) {}

    Result<Context> scan(std::string_view text, int line) {
        line_ = line;
        if (text.empty()) return c_;
        if (auto ok = checkOpenName(static_cast<unsigned char>(text[0])); !ok) return ok.error();
        checkWord_ = c_.open == Open::JsWord;
        c_.open = Open::None;

        for (std::size_t i = 0; i < text.size();) {
            auto b = static_cast<unsigned char>(text[i]);
            if (inQuotedJs() && b != delimiter()) {
                Decoded d{{0, 0}, 1, 1};
                if (b == '&') {
                    auto ref = readReference(text, i);
                    if (auto* fault = std::get_if<ReferenceFault>(&ref))
                        return fail(fault->message);
                    d = std::get<Decoded>(ref);
                } else {
                    auto u = decodeUtf8(text, i);
                    d = Decoded{{u.cp, 0}, 1, u.length};
                }
                for (int k = 0; k < d.count; ++k) {
                    if (auto ok = js(d.cps[k]); !ok) return ok.error();
                    checkWord_ = false;
                }
                i += d.length;
            } else {
                if (auto ok = html(b); !ok) return ok.error();
                checkWord_ = false;
                ++i;
            }
            if (b == '\n') ++line_;
        }
        if (auto ok = closeNames(); !ok) return ok.error();
        return c_;
    }

private:
    Failure fail(std::string_view message) const { return templateFailure(name_, line_, message); }

    bool inQuotedJs() const {
        return c_.state == State::AttrValue && c_.attr == Attr::Js && c_.delim != Delim::Unquoted;
    }

    unsigned char delimiter() const { return c_.delim == Delim::Double ? '"' : '\''; }

    // The text after an action must not continue the name that the text before it ended with.
    Result<void> checkOpenName(unsigned char b) const {
        bool ends = isHtmlSpace(b) || b == '/' || b == '>';
        if (c_.open == Open::TagName && !ends) {
            return fail("a tag name cannot be split by an action");
        }
        if (c_.open == Open::AttrName && !ends && b != '=') {
            return fail("an attribute name cannot be split by an action");
        }
        return {};
    }

    // At the end of a text: a tag or attribute name ends there; the next text may not go on
    // with it. A JavaScript word likewise.
    Result<void> closeNames() {
        if (c_.state == State::TagName) {
            if (auto ok = finishTagName(); !ok) return ok;
            c_.open = Open::TagName;
        } else if (c_.state == State::AttrName) {
            finishAttrName();
            c_.open = Open::AttrName;
        } else if (inQuotedJs() && c_.js == Js::Code && !word_.empty()) {
            finishWord();
            c_.open = Open::JsWord;
        }
        return {};
    }

    // ---- HTML, byte by byte (every delimiter is ASCII, so UTF-8 needs no decoding here)

    Result<void> html(unsigned char b) {
        while (true) {
            switch (c_.state) {
                case State::Text:
                    if (c_.element == Element::None) {
                        if (b == '<') c_.state = State::TagOpen;
                    } else if (c_.element != Element::Plaintext && b == '<') {
                        c_.state = State::RawLessThan;
                    }
                    return {};
                case State::TagOpen:
                    if (isAsciiAlpha(b)) {
                        startTagName(b, false);
                    } else if (b == '/') {
                        c_.state = State::EndTagOpen;
                    } else if (b == '!') {
                        c_.state = State::MarkupOpen;
                    } else if (b == '?') {
                        c_.state = State::BogusComment;
                    } else {
                        c_.state = State::Text;
                        continue;
                    }
                    return {};
                case State::EndTagOpen:
                    if (isAsciiAlpha(b)) {
                        startTagName(b, true);
                    } else {
                        c_.state = b == '>' ? State::Text : State::BogusComment;
                    }
                    return {};
                case State::MarkupOpen:
                    if (b == '-') {
                        c_.state = State::MarkupOpenDash;
                        return {};
                    }
                    c_.state = State::BogusComment;
                    continue;
                case State::MarkupOpenDash:
                    if (b == '-') {
                        c_.state = State::CommentStart;
                        return {};
                    }
                    c_.state = State::BogusComment;
                    continue;
                case State::BogusComment:
                    if (b == '>') c_.state = State::Text;
                    return {};
                case State::CommentStart:
                case State::CommentStartDash:
                    if (b == '-') {
                        c_.state = c_.state == State::CommentStart ? State::CommentStartDash
                                                                   : State::CommentEnd;
                    } else if (b == '>') {
                        c_.state = State::Text;
                    } else {
                        c_.state = State::Comment;
                        continue;
                    }
                    return {};
                case State::Comment:
                    if (b == '-') c_.state = State::CommentEndDash;
                    return {};
                case State::CommentEndDash:
                    if (b == '-') {
                        c_.state = State::CommentEnd;
                        return {};
                    }
                    c_.state = State::Comment;
                    continue;
                case State::CommentEnd:
                    if (b == '>') {
                        c_.state = State::Text;
                    } else if (b == '!') {
                        c_.state = State::CommentEndBang;
                    } else if (b != '-') {
                        c_.state = State::Comment;
                        continue;
                    }
                    return {};
                case State::CommentEndBang:
                    if (b == '-') {
                        c_.state = State::CommentEndDash;
                    } else if (b == '>') {
                        c_.state = State::Text;
                    } else {
                        c_.state = State::Comment;
                        continue;
                    }
                    return {};
                case State::TagName:
                    if (isHtmlSpace(b) || b == '/') return finishTagName();
                    if (b == '>') {
                        if (auto ok = finishTagName(); !ok) return ok;
                        endOfTag();
                        return {};
                    }
                    name_buffer_.push_back(toLower(b));
                    return {};
                case State::BeforeAttr:
                    if (isHtmlSpace(b)) return {};
                    if (b == '/') {
                        c_.attr = Attr::None;
                    } else if (b == '>') {
                        endOfTag();
                    } else if (b == '=' && c_.attr == Attr::Conflict) {
                        return fail("\"=\" after branches that end on different attribute names");
                    } else if (b == '=' && c_.attr != Attr::None) {
                        c_.state = State::BeforeValue;
                    } else {
                        c_.state = State::AttrName;  // "=" with nothing before starts a name
                        c_.attr = Attr::None;
                        name_buffer_.assign(1, toLower(b));
                    }
                    return {};
                case State::AttrName:
                    if (isHtmlSpace(b)) {
                        finishAttrName();
                    } else if (b == '/') {
                        finishAttrName();
                        c_.attr = Attr::None;
                    } else if (b == '>') {
                        endOfTag();
                    } else if (b == '=') {
                        finishAttrName();
                        c_.state = State::BeforeValue;
                    } else {
                        name_buffer_.push_back(toLower(b));
                    }
                    return {};
                case State::BeforeValue:
                    if (isHtmlSpace(b)) return {};
                    if (b == '>') {
                        endOfTag();
                    } else {
                        startValue(b == '"'    ? Delim::Double
                                   : b == '\'' ? Delim::Single
                                               : Delim::Unquoted);
                    }
                    return {};
                case State::AttrValue:
                    if (c_.delim == Delim::Unquoted) {
                        if (isHtmlSpace(b)) {
                            endValue();
                        } else if (b == '>') {
                            endValue();
                            endOfTag();
                        }
                    } else if (b == delimiter()) {
                        endValue();
                    } else if (c_.attr == Attr::Url) {
                        followUrlPath(b);
                    }
                    return {};
                case State::RawLessThan:
                    if (b == '/') {
                        c_.state = State::RawEndTag;
                        c_.rawMatched = 0;
                        return {};
                    }
                    if (b == '!' && c_.element == Element::Script) {
                        c_.state = State::RawLessThanBang;
                        return {};
                    }
                    c_.state = State::Text;
                    continue;
                case State::RawLessThanBang:
                    if (b == '-') {
                        c_.state = State::RawLessThanBangDash;
                        return {};
                    }
                    c_.state = State::Text;
                    continue;
                case State::RawLessThanBangDash:
                    if (b == '-') {
                        return fail(
                            "\"<!--\" inside a <script> element is not supported: "
                            "where the element ends could not be told");
                    }
                    c_.state = State::Text;
                    continue;
                case State::RawEndTag: {
                    std::string_view name = nameOf(c_.element);
                    if (c_.rawMatched < name.size()) {
                        if (toLower(b) == name[c_.rawMatched]) {
                            ++c_.rawMatched;
                            return {};
                        }
                        c_.state = State::Text;
                        c_.rawMatched = 0;
                        continue;
                    }
                    c_.rawMatched = 0;
                    if (isHtmlSpace(b) || b == '/' || b == '>') {
                        c_.element = Element::None;
                        c_.state = b == '>' ? State::Text : State::BeforeAttr;
                        return {};
                    }
                    c_.state = State::Text;
                    continue;
                }
            }
            return {};
        }
    }

    void startTagName(unsigned char b, bool endTag) {
        c_.state = State::TagName;
        end_tag_ = endTag;
        name_buffer_.assign(1, toLower(b));
    }

    Result<void> finishTagName() {
        // An inline <svg> is followed only while it holds plain drawing elements, whose content
        // and attributes the browser reads as it reads HTML's: no scripts, styles, links,
        // animations or HTML inside it, and no <svg> inside another.
        const bool opensSvg = !end_tag_ && name_buffer_ == "svg";
        if ((opensSvg && c_.svg) || (c_.svg && !isSvgDrawing(name_buffer_)) ||
            (!end_tag_ && name_buffer_ == "math")) {
            return fail("inline <" + std::string(c_.svg ? "svg" : name_buffer_) +
                        "> is not supported: its content follows other rules");
        }
        if (opensSvg || c_.svg) {
            c_.svg = !(end_tag_ && name_buffer_ == "svg");
            c_.element = Element::None;
            c_.state = State::BeforeAttr;
            c_.attr = Attr::None;
            return {};
        }
        c_.element = end_tag_ ? Element::None : elementOf(name_buffer_);
        c_.state = State::BeforeAttr;
        c_.attr = Attr::None;
        return {};
    }

    void finishAttrName() {
        c_.attr = attrKind(name_buffer_);
        c_.state = State::BeforeAttr;
    }

    // ">" ends the tag; a start tag of <script>, <title>, ... opens its special content.
    void endOfTag() {
        c_.state = State::Text;
        c_.attr = Attr::None;
    }

    void startValue(Delim delim) {
        c_.state = State::AttrValue;
        c_.delim = delim;
        if (c_.attr == Attr::Js && delim != Delim::Unquoted) {
            c_.js = Js::Code;
            c_.slash = Slash::Regexp;
            c_.lineStart = true;
            word_.clear();
        }
    }

    void followUrlPath(unsigned char b) {
        switch (c_.urlPath) {
            case UrlPath::Start:
                c_.urlPath = b == '/' ? UrlPath::Slash : UrlPath::Other;
                return;
            case UrlPath::Slash:
                c_.urlPath = b == '/' || b == '\\' ? UrlPath::Other : UrlPath::Path;
                return;
            case UrlPath::Path:
            case UrlPath::Other:
                return;
        }
    }

    void endValue() {
        c_.urlPath = UrlPath::Start;
        c_.state = State::BeforeAttr;
        c_.attr = Attr::None;
        c_.delim = Delim::None;
        c_.js = Js::None;
        c_.slash = Slash::Regexp;
        c_.run = 0;
        c_.runOdd = false;
        c_.lineStart = false;
        c_.afterDigit = false;
        word_.clear();
    }

    // ---- JavaScript, on the decoded characters of a quoted event-handler attribute

    Result<void> js(char32_t cp) {
        if (checkWord_ && c_.js == Js::Code && isJsWordChar(cp)) {
            return fail("a JavaScript name cannot be split by an action");
        }
        while (true) {
            switch (c_.js) {
                case Js::None:
                case Js::Code:
                    return code(cp);
                case Js::CodeSlash:
                    if (cp == '/') {
                        c_.js = Js::LineComment;
                        return {};
                    }
                    if (cp == '*') {
                        c_.js = Js::BlockComment;
                        return {};
                    }
                    c_.lineStart = false;
                    if (c_.slash == Slash::Unknown) {
                        return fail(
                            "\"/\" after branches that disagree on whether it divides or "
                            "starts a regular expression");
                    }
                    if (c_.slash == Slash::Regexp) {
                        c_.js = Js::Regexp;
                    } else {
                        c_.js = Js::Code;
                        c_.slash = Slash::Regexp;
                    }
                    continue;
                case Js::CodeLt:
                    if (cp == '!') {
                        c_.js = Js::CodeLtBang;
                        return {};
                    }
                    c_.js = Js::Code;
                    c_.slash = Slash::Regexp;
                    continue;
                case Js::CodeLtBang:
                    if (cp == '-') {
                        c_.js = Js::CodeLtBangDash;
                        return {};
                    }
                    c_.js = Js::Code;
                    c_.slash = Slash::Regexp;
                    continue;
                case Js::CodeLtBangDash:
                    if (cp == '-') {
                        c_.js = Js::LineComment;  // "<!--" starts a comment to the line's end
                        return {};
                    }
                    c_.js = Js::Code;
                    setRun('-', true);
                    continue;
                case Js::CodeDash:
                    if (cp == '-') {
                        c_.js = Js::CodeDashDash;
                        return {};
                    }
                    c_.js = Js::Code;
                    c_.lineStart = false;
                    setRun('-', true);
                    continue;
                case Js::CodeDashDash:
                    if (cp == '>') {
                        c_.js = Js::LineComment;  // "-->" first on a line: a comment too
                        return {};
                    }
                    c_.js = Js::Code;
                    c_.lineStart = false;
                    setRun('-', false);
                    continue;
                case Js::SqString:
                case Js::DqString:
                    if (cp == '\\') {
                        c_.js = c_.js == Js::SqString ? Js::SqEscape : Js::DqEscape;
                    } else if (cp == (c_.js == Js::SqString ? U'\'' : U'"')) {
                        afterLiteral();
                    }
                    return {};
                case Js::SqEscape:
                    c_.js = Js::SqString;
                    return {};
                case Js::DqEscape:
                    c_.js = Js::DqString;
                    return {};
                case Js::Regexp:
                    if (cp == '\\') {
                        c_.js = Js::RegexpEscape;
                    } else if (cp == '[') {
                        c_.js = Js::RegexpClass;
                    } else if (cp == '/') {
                        afterLiteral();
                    }
                    return {};
                case Js::RegexpEscape:
                    c_.js = Js::Regexp;
                    return {};
                case Js::RegexpClass:
                    if (cp == '\\') {
                        c_.js = Js::RegexpClassEscape;
                    } else if (cp == ']') {
                        c_.js = Js::Regexp;
                    }
                    return {};
                case Js::RegexpClassEscape:
                    c_.js = Js::RegexpClass;
                    return {};
                case Js::LineComment:
                    if (isJsLineTerminator(cp)) {
                        c_.js = Js::Code;
                        c_.lineStart = true;
                    }
                    return {};
                case Js::BlockComment:
                case Js::BlockCommentStar:
                    if (isJsLineTerminator(cp)) c_.lineStart = true;
                    if (cp == '/' && c_.js == Js::BlockCommentStar) {
                        c_.js = Js::Code;
                    } else {
                        c_.js = cp == '*' ? Js::BlockCommentStar : Js::BlockComment;
                    }
                    return {};
            }
            return {};
        }
    }

    // One character of JavaScript code, outside every literal and comment.
    Result<void> code(char32_t cp) {
        if (isJsLineTerminator(cp) || isJsSpace(cp)) {
            finishWord();
            if (isJsLineTerminator(cp)) c_.lineStart = true;
            c_.afterDigit = false;
            c_.run = 0;
            return {};
        }
        if (isJsWordChar(cp)) {
            if (word_.size() <= 10) word_.push_back(cp < 0x80 ? static_cast<char>(cp) : '\x01');
            c_.afterDigit = isAsciiDigit(cp);
            c_.run = 0;
            c_.lineStart = false;
            return {};
        }
        bool digitBefore = c_.afterDigit;
        finishWord();
        c_.afterDigit = false;
        if (cp == '-' && c_.lineStart) {
            c_.js = Js::CodeDash;
            return {};
        }
        if (cp == '/') {
            c_.run = 0;
            c_.js = Js::CodeSlash;  // the line start holds on through a comment
            return {};
        }
        c_.lineStart = false;
        if (cp == '+' || cp == '-') {
            char sign = static_cast<char>(cp);
            setRun(sign, c_.run == sign ? !c_.runOdd : true);
            return {};
        }
        c_.run = 0;
        switch (cp) {
            case '\'':
                c_.js = Js::SqString;
                break;
            case '"':
                c_.js = Js::DqString;
                break;
            case '`':
                return fail("template literals (`) in event handlers are not supported");
            case '<':
                c_.js = Js::CodeLt;
                break;
            case '.':
                c_.slash = digitBefore ? Slash::DivOp : Slash::Regexp;
                break;
            case ')':
            case ']':
                c_.slash = Slash::DivOp;
                break;
            default:
                c_.slash = Slash::Regexp;
                break;  // operators, "(", "[", "{", "}", ",", ";"
        }
        return {};
    }

    // A run of "+" or "-": an odd run ends in a binary or unary operator, after which "/" starts
    // a regular expression; an even run ends in "++" or "--", after which it divides.
    void setRun(char sign, bool odd) {
        c_.run = sign;
        c_.runOdd = odd;
        c_.slash = odd ? Slash::Regexp : Slash::DivOp;
    }

    void afterLiteral() {
        c_.js = Js::Code;
        c_.slash = Slash::DivOp;
        c_.run = 0;
        c_.afterDigit = false;
    }

    void finishWord() {
        if (word_.empty()) return;
        bool keyword = std::find(kRegexpPrecederKeywords.begin(), kRegexpPrecederKeywords.end(),
                                 word_) != kRegexpPrecederKeywords.end();
        c_.slash = keyword ? Slash::Regexp : Slash::DivOp;
        word_.clear();
    }

    std::string_view name_;
    Context c_;
    int line_ = 0;
    std::string name_buffer_;  // the tag or attribute name being read, in lower case
    bool end_tag_ = false;
    std::string word_;  // the JavaScript word being read (enough of it for keywords)
    bool checkWord_ = false;
};

// ---------------------------------------------------------------------------------------------
// The walk over the tree.

class Walker {
public:
    explicit Walker(std::string_view name) : name_(name) {}

    Result<Context> walk(std::vector<Node>& nodes, Context c) {
        for (auto& node : nodes) {
            switch (node.kind) {
                case Node::Kind::Text: {
                    auto next = Scanner(name_, c).scan(node.text, node.line);
                    if (!next) return next.error();
                    c = *next;
                    break;
                }
                case Node::Kind::Print: {
                    if (auto refusal = printRefusal(c)) {
                        return fail(node.line, "cannot print a value " + std::string(*refusal));
                    }
                    node.escaper = escaperFor(c);
                    if (node.escaper == Escaper::UrlPathSegment) c.urlPath = UrlPath::Path;
                    break;
                }
                case Node::Kind::If: {
                    auto next = walkIf(node, c);
                    if (!next) return next.error();
                    c = *next;
                    break;
                }
                case Node::Kind::Range: {
                    auto next = walkRange(node, c);
                    if (!next) return next.error();
                    c = *next;
                    break;
                }
            }
        }
        return c;
    }

    Failure fail(int line, std::string_view message) const {
        return templateFailure(name_, line, message);
    }

private:
    Result<Context> walkIf(Node& node, const Context& start) {
        auto taken = walk(node.body, start);
        if (!taken) return taken.error();
        Context other = start;
        if (!node.alternative.empty()) {
            auto otherwise = walk(node.alternative, start);
            if (!otherwise) return otherwise.error();
            other = *otherwise;
        }
        auto joined = join(*taken, other);
        if (!joined) {
            return fail(node.line, "the branches of this {{if}} end in different contexts: " +
                                       describe(*taken) + " when " + node.field.spelling +
                                       " holds, " + describe(other) + " when it does not");
        }
        return *joined;
    }

    // The body must end where it began, so that every round starts alike; the start of later
    // rounds is the join of both, walked again until it settles (the join only ever widens, so
    // this takes at most a few rounds). Results are kept per start context, so nested ranges
    // are not walked over and over.
    Result<Context> walkRange(Node& node, const Context& start) {
        auto& seen = memo_[&node];
        for (const auto& [from, to] : seen) {
            if (from == start) return to;
        }
        Context round = start;
        while (true) {
            auto end = walk(node.body, round);
            if (!end) return end.error();
            auto joined = join(round, *end);
            if (!joined) {
                return fail(node.line,
                            "this {{range}} body ends in a different context than it begins: " +
                                describe(*end) + " instead of " + describe(round));
            }
            if (*joined == round) break;
            round = *joined;
        }
        Context after = round;
        if (!node.alternative.empty()) {
            auto otherwise = walk(node.alternative, start);
            if (!otherwise) return otherwise.error();
            auto joined = join(round, *otherwise);
            if (!joined) {
                return fail(node.line,
                            "the {{else}} of this {{range}} ends in a different "
                            "context than its body: " +
                                describe(*otherwise) + " instead of " + describe(round));
            }
            after = *joined;
        }
        memo_[&node].emplace_back(start, after);
        return after;
    }

    std::string_view name_;
    std::unordered_map<const Node*, std::vector<std::pair<Context, Context>>> memo_;
};

int lastLine(const std::vector<Node>& nodes) {
    if (nodes.empty()) return 1;
    const Node& last = nodes.back();
    if (last.kind != Node::Kind::Text) return last.line;
    return last.line + static_cast<int>(std::count(last.text.begin(), last.text.end(), '\n'));
}

}  // namespace

Result<void> decideEscaping(Template& tmpl) {
    Walker walker(tmpl.name);
    auto end = walker.walk(tmpl.nodes, Context{});
    if (!end) return end.error();
    if (end->state != State::Text || end->element != Element::None || end->svg) {
        return walker.fail(lastLine(tmpl.nodes), "the template ends inside " + describe(*end) +
                                                     "; it must end in HTML text");
    }
    return {};
}

}  // namespace quorvo::detail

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

#include "template/ascii.h"
#include "template/char_refs.h"
#include "template/context_state.h"

namespace quorvo::detail {

namespace {

// ---------------------------------------------------------------------------------------------
// Names.

bool isHtmlSpace(unsigned char b) {
    return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
}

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
// The HTML scanner: carries a context over the bytes of markup, which are every byte of a text
// but those of a quoted event handler's JavaScript (its closing quote is markup again). Every
// delimiter is ASCII, so UTF-8 needs no decoding here. A failure holds the reason alone.

class HtmlScanner {
public:
    // The text after an action must not continue the name that the text before it ended with:
    // fails when its first byte `b` would go on with the tag or attribute name `c.open`.
    [[nodiscard]] static Result<void> checkOpenName(const Context& c, unsigned char b);

    // Moves `c` over the byte `b`. Fails on what the pass cannot follow or refuses.
    [[nodiscard]] Result<void> step(Context& c, unsigned char b);

    // At the end of a text: a tag or attribute name being read ends there, and `c.open` says
    // which, so that the next text may not go on with it.
    [[nodiscard]] Result<void> closeName(Context& c);

private:
    void startTagName(Context& c, unsigned char b, bool endTag);
    Result<void> finishTagName(Context& c);
    void finishAttrName(Context& c);
    static void endOfTag(Context& c);
    static void startValue(Context& c, Delim delim);
    static void endValue(Context& c);

    std::string name_;  // the tag or attribute name being read, in lower case
    bool endTag_ = false;
};

Result<void> HtmlScanner::checkOpenName(const Context& c, unsigned char b) {
    bool ends = isHtmlSpace(b) || b == '/' || b == '>';
    if (c.open == Open::TagName && !ends) {
        return Failure{"a tag name cannot be split by an action"};
    }
    if (c.open == Open::AttrName && !ends && b != '=') {
        return Failure{"an attribute name cannot be split by an action"};
    }
    return {};
}

Result<void> HtmlScanner::step(Context& c, unsigned char b) {
    while (true) {
        switch (c.state) {
            case State::Text:
                if (c.element == Element::None) {
                    if (b == '<') c.state = State::TagOpen;
                } else if (c.element != Element::Plaintext && b == '<') {
                    c.state = State::RawLessThan;
                }
                return {};
            case State::TagOpen:
                if (isAsciiAlpha(b)) {
                    startTagName(c, b, false);
                } else if (b == '/') {
                    c.state = State::EndTagOpen;
                } else if (b == '!') {
                    c.state = State::MarkupOpen;
                } else if (b == '?') {
                    c.state = State::BogusComment;
                } else {
                    c.state = State::Text;
                    continue;
                }
                return {};
            case State::EndTagOpen:
                if (isAsciiAlpha(b)) {
                    startTagName(c, b, true);
                } else {
                    c.state = b == '>' ? State::Text : State::BogusComment;
                }
                return {};
            case State::MarkupOpen:
                if (b == '-') {
                    c.state = State::MarkupOpenDash;
                    return {};
                }
                c.state = State::BogusComment;
                continue;
            case State::MarkupOpenDash:
                if (b == '-') {
                    c.state = State::CommentStart;
                    return {};
                }
                c.state = State::BogusComment;
                continue;
            case State::BogusComment:
                if (b == '>') c.state = State::Text;
                return {};
            case State::CommentStart:
            case State::CommentStartDash:
                if (b == '-') {
                    c.state = c.state == State::CommentStart ? State::CommentStartDash
                                                             : State::CommentEnd;
                } else if (b == '>') {
                    c.state = State::Text;
                } else {
                    c.state = State::Comment;
                    continue;
                }
                return {};
            case State::Comment:
                if (b == '-') c.state = State::CommentEndDash;
                return {};
            case State::CommentEndDash:
                if (b == '-') {
                    c.state = State::CommentEnd;
                    return {};
                }
                c.state = State::Comment;
                continue;
            case State::CommentEnd:
                if (b == '>') {
                    c.state = State::Text;
                } else if (b == '!') {
                    c.state = State::CommentEndBang;
                } else if (b != '-') {
                    c.state = State::Comment;
                    continue;
                }
                return {};
            case State::CommentEndBang:
                if (b == '-') {
                    c.state = State::CommentEndDash;
                } else if (b == '>') {
                    c.state = State::Text;
                } else {
                    c.state = State::Comment;
                    continue;
                }
                return {};
            case State::TagName:
                if (isHtmlSpace(b) || b == '/') return finishTagName(c);
                if (b == '>') {
                    if (auto ok = finishTagName(c); !ok) return ok;
                    endOfTag(c);
                    return {};
                }
                name_.push_back(toLower(b));
                return {};
            case State::BeforeAttr:
                if (isHtmlSpace(b)) return {};
                if (b == '/') {
                    c.attr = Attr::None;
                } else if (b == '>') {
                    endOfTag(c);
                } else if (b == '=' && c.attr == Attr::Conflict) {
                    return Failure{"\"=\" after branches that end on different attribute names"};
                } else if (b == '=' && c.attr != Attr::None) {
                    c.state = State::BeforeValue;
                } else {
                    c.state = State::AttrName;  // "=" with nothing before starts a name
                    c.attr = Attr::None;
                    name_.assign(1, toLower(b));
                }
                return {};
            case State::AttrName:
                if (isHtmlSpace(b)) {
                    finishAttrName(c);
                } else if (b == '/') {
                    finishAttrName(c);
                    c.attr = Attr::None;
                } else if (b == '>') {
                    endOfTag(c);
                } else if (b == '=') {
                    finishAttrName(c);
                    c.state = State::BeforeValue;
                } else {
                    name_.push_back(toLower(b));
                }
                return {};
            case State::BeforeValue:
                if (isHtmlSpace(b)) return {};
                if (b == '>') {
                    endOfTag(c);
                } else {
                    startValue(c, b == '"'    ? Delim::Double
                                  : b == '\'' ? Delim::Single
                                              : Delim::Unquoted);
                }
                return {};
            case State::AttrValue:
                if (c.delim == Delim::Unquoted) {
                    if (isHtmlSpace(b)) {
                        endValue(c);
                    } else if (b == '>') {
                        endValue(c);
                        endOfTag(c);
                    }
                } else if (b == quoteOf(c)) {
                    endValue(c);
                }
                return {};
            case State::RawLessThan:
                if (b == '/') {
                    c.state = State::RawEndTag;
                    c.rawMatched = 0;
                    return {};
                }
                if (b == '!' && c.element == Element::Script) {
                    c.state = State::RawLessThanBang;
                    return {};
                }
                c.state = State::Text;
                continue;
            case State::RawLessThanBang:
                if (b == '-') {
                    c.state = State::RawLessThanBangDash;
                    return {};
                }
                c.state = State::Text;
                continue;
            case State::RawLessThanBangDash:
                if (b == '-') {
                    return Failure{
                        "\"<!--\" inside a <script> element is not supported: "
                        "where the element ends could not be told"};
                }
                c.state = State::Text;
                continue;
            case State::RawEndTag: {
                std::string_view name = nameOf(c.element);
                if (c.rawMatched < name.size()) {
                    if (toLower(b) == name[c.rawMatched]) {
                        ++c.rawMatched;
                        return {};
                    }
                    c.state = State::Text;
                    c.rawMatched = 0;
                    continue;
                }
                c.rawMatched = 0;
                if (isHtmlSpace(b) || b == '/' || b == '>') {
                    c.element = Element::None;
                    c.state = b == '>' ? State::Text : State::BeforeAttr;
                    return {};
                }
                c.state = State::Text;
                continue;
            }
        }
        return {};
    }
}

Result<void> HtmlScanner::closeName(Context& c) {
    if (c.state == State::TagName) {
        if (auto ok = finishTagName(c); !ok) return ok;
        c.open = Open::TagName;
    } else if (c.state == State::AttrName) {
        finishAttrName(c);
        c.open = Open::AttrName;
    }
    return {};
}

void HtmlScanner::startTagName(Context& c, unsigned char b, bool endTag) {
    c.state = State::TagName;
    endTag_ = endTag;
    name_.assign(1, toLower(b));
}

Result<void> HtmlScanner::finishTagName(Context& c) {
    if (!endTag_ && (name_ == "svg" || name_ == "math")) {
        return Failure{"inline <" + name_ + "> is not supported: its content follows other rules"};
    }
    c.element = endTag_ ? Element::None : elementOf(name_);
    c.state = State::BeforeAttr;
    c.attr = Attr::None;
    return {};
}

void HtmlScanner::finishAttrName(Context& c) {
    c.attr = attrKind(name_);
    c.state = State::BeforeAttr;
}

// ">" ends the tag; a start tag of <script>, <title>, ... opens its special content.
void HtmlScanner::endOfTag(Context& c) {
    c.state = State::Text;
    c.attr = Attr::None;
}

void HtmlScanner::startValue(Context& c, Delim delim) {
    c.state = State::AttrValue;
    c.delim = delim;
    if (c.attr == Attr::Js && delim != Delim::Unquoted) {
        c.js = Js::Code;
        c.slash = Slash::Regexp;
        c.lineStart = true;
    }
}

void HtmlScanner::endValue(Context& c) {
    c.state = State::BeforeAttr;
    c.attr = Attr::None;
    c.delim = Delim::None;
    c.js = Js::None;
    c.slash = Slash::Regexp;
    c.run = 0;
    c.runOdd = false;
    c.lineStart = false;
    c.afterDigit = false;
}

// ---------------------------------------------------------------------------------------------
// The JavaScript scanner: carries a context over the decoded characters of a quoted
// event-handler attribute. A failure holds the reason alone.

class JsScanner {
public:
    // `resumesWord`: the text before the action ended inside a JavaScript word, which the first
    // character must not go on with.
    explicit JsScanner(bool resumesWord) : resumesWord_(resumesWord) {}

    // Moves `c` over the character `cp`. Fails on what the pass cannot follow.
    [[nodiscard]] Result<void> step(Context& c, char32_t cp);

    // A byte of markup came between: the event handler's JavaScript, if one was open, has ended
    // with its closing quote, and so has the word being read.
    void forgetWord() {
        word_.clear();
        resumesWord_ = false;
    }

    // At the end of a text inside JavaScript code: a word being read ends there, and `c.open`
    // says so, so that the next text may not go on with it.
    void closeWord(Context& c);

private:
    Result<void> code(Context& c, char32_t cp);
    static void setRun(Context& c, char sign, bool odd);
    static void afterLiteral(Context& c);
    void finishWord(Context& c);

    std::string word_;  // the JavaScript word being read (enough of it for keywords)
    bool resumesWord_;
};

Result<void> JsScanner::step(Context& c, char32_t cp) {
    if (resumesWord_ && c.js == Js::Code && isJsWordChar(cp)) {
        return Failure{"a JavaScript name cannot be split by an action"};
    }
    resumesWord_ = false;
    while (true) {
        switch (c.js) {
            case Js::None:
            case Js::Code:
                return code(c, cp);
            case Js::CodeSlash:
                if (cp == '/') {
                    c.js = Js::LineComment;
                    return {};
                }
                if (cp == '*') {
                    c.js = Js::BlockComment;
                    return {};
                }
                c.lineStart = false;
                if (c.slash == Slash::Unknown) {
                    return Failure{
                        "\"/\" after branches that disagree on whether it divides or "
                        "starts a regular expression"};
                }
                if (c.slash == Slash::Regexp) {
                    c.js = Js::Regexp;
                } else {
                    c.js = Js::Code;
                    c.slash = Slash::Regexp;
                }
                continue;
            case Js::CodeLt:
                if (cp == '!') {
                    c.js = Js::CodeLtBang;
                    return {};
                }
                c.js = Js::Code;
                c.slash = Slash::Regexp;
                continue;
            case Js::CodeLtBang:
                if (cp == '-') {
                    c.js = Js::CodeLtBangDash;
                    return {};
                }
                c.js = Js::Code;
                c.slash = Slash::Regexp;
                continue;
            case Js::CodeLtBangDash:
                if (cp == '-') {
                    c.js = Js::LineComment;  // "<!--" starts a comment to the line's end
                    return {};
                }
                c.js = Js::Code;
                setRun(c, '-', true);
                continue;
            case Js::CodeDash:
                if (cp == '-') {
                    c.js = Js::CodeDashDash;
                    return {};
                }
                c.js = Js::Code;
                c.lineStart = false;
                setRun(c, '-', true);
                continue;
            case Js::CodeDashDash:
                if (cp == '>') {
                    c.js = Js::LineComment;  // "-->" first on a line: a comment too
                    return {};
                }
                c.js = Js::Code;
                c.lineStart = false;
                setRun(c, '-', false);
                continue;
            case Js::SqString:
            case Js::DqString:
                if (cp == '\\') {
                    c.js = c.js == Js::SqString ? Js::SqEscape : Js::DqEscape;
                } else if (cp == (c.js == Js::SqString ? U'\'' : U'"')) {
                    afterLiteral(c);
                }
                return {};
            case Js::SqEscape:
                c.js = Js::SqString;
                return {};
            case Js::DqEscape:
                c.js = Js::DqString;
                return {};
            case Js::Regexp:
                if (cp == '\\') {
                    c.js = Js::RegexpEscape;
                } else if (cp == '[') {
                    c.js = Js::RegexpClass;
                } else if (cp == '/') {
                    afterLiteral(c);
                }
                return {};
            case Js::RegexpEscape:
                c.js = Js::Regexp;
                return {};
            case Js::RegexpClass:
                if (cp == '\\') {
                    c.js = Js::RegexpClassEscape;
                } else if (cp == ']') {
                    c.js = Js::Regexp;
                }
                return {};
            case Js::RegexpClassEscape:
                c.js = Js::RegexpClass;
                return {};
            case Js::LineComment:
                if (isJsLineTerminator(cp)) {
                    c.js = Js::Code;
                    c.lineStart = true;
                }
                return {};
            case Js::BlockComment:
            case Js::BlockCommentStar:
                if (isJsLineTerminator(cp)) c.lineStart = true;
                if (cp == '/' && c.js == Js::BlockCommentStar) {
                    c.js = Js::Code;
                } else {
                    c.js = cp == '*' ? Js::BlockCommentStar : Js::BlockComment;
                }
                return {};
        }
        return {};
    }
}

void JsScanner::closeWord(Context& c) {
    if (c.js == Js::Code && !word_.empty()) {
        finishWord(c);
        c.open = Open::JsWord;
    }
}

// One character of JavaScript code, outside every literal and comment.
Result<void> JsScanner::code(Context& c, char32_t cp) {
    if (isJsLineTerminator(cp) || isJsSpace(cp)) {
        finishWord(c);
        if (isJsLineTerminator(cp)) c.lineStart = true;
        c.afterDigit = false;
        c.run = 0;
        return {};
    }
    if (isJsWordChar(cp)) {
        if (word_.size() <= 10) word_.push_back(cp < 0x80 ? static_cast<char>(cp) : '\x01');
        c.afterDigit = isAsciiDigit(cp);
        c.run = 0;
        c.lineStart = false;
        return {};
    }
    bool digitBefore = c.afterDigit;
    finishWord(c);
    c.afterDigit = false;
    if (cp == '-' && c.lineStart) {
        c.js = Js::CodeDash;
        return {};
    }
    if (cp == '/') {
        c.run = 0;
        c.js = Js::CodeSlash;  // the line start holds on through a comment
        return {};
    }
    c.lineStart = false;
    if (cp == '+' || cp == '-') {
        char sign = static_cast<char>(cp);
        setRun(c, sign, c.run == sign ? !c.runOdd : true);
        return {};
    }
    c.run = 0;
    switch (cp) {
        case '\'':
            c.js = Js::SqString;
            break;
        case '"':
            c.js = Js::DqString;
            break;
        case '`':
            return Failure{"template literals (`) in event handlers are not supported"};
        case '<':
            c.js = Js::CodeLt;
            break;
        case '.':
            c.slash = digitBefore ? Slash::DivOp : Slash::Regexp;
            break;
        case ')':
        case ']':
            c.slash = Slash::DivOp;
            break;
        default:
            c.slash = Slash::Regexp;
            break;  // operators, "(", "[", "{", "}", ",", ";"
    }
    return {};
}

// A run of "+" or "-": an odd run ends in a binary or unary operator, after which "/" starts
// a regular expression; an even run ends in "++" or "--", after which it divides.
void JsScanner::setRun(Context& c, char sign, bool odd) {
    c.run = sign;
    c.runOdd = odd;
    c.slash = odd ? Slash::Regexp : Slash::DivOp;
}

void JsScanner::afterLiteral(Context& c) {
    c.js = Js::Code;
    c.slash = Slash::DivOp;
    c.run = 0;
    c.afterDigit = false;
}

void JsScanner::finishWord(Context& c) {
    if (word_.empty()) return;
    bool keyword = std::find(kRegexpPrecederKeywords.begin(), kRegexpPrecederKeywords.end(),
                             word_) != kRegexpPrecederKeywords.end();
    c.slash = keyword ? Slash::Regexp : Slash::DivOp;
    word_.clear();
}

// ---------------------------------------------------------------------------------------------
// One text node: its bytes go to the HTML scanner, the decoded characters of a quoted event
// handler to the JavaScript scanner.

Result<Context> scanText(std::string_view templateName, Context c, std::string_view text,
                         int line) {
    auto fail = [&](const Failure& reason) {
        return templateFailure(templateName, line, reason.text);
    };
    if (text.empty()) return c;
    if (auto ok = HtmlScanner::checkOpenName(c, static_cast<unsigned char>(text[0])); !ok) {
        return fail(ok.error());
    }
    HtmlScanner html;
    JsScanner js(c.open == Open::JsWord);
    c.open = Open::None;

    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        if (inQuotedJs(c) && b != quoteOf(c)) {
            Decoded d{{0, 0}, 1, 1};
            if (b == '&') {
                auto ref = readReference(text, i);
                if (auto* fault = std::get_if<ReferenceFault>(&ref)) {
                    return fail(Failure{fault->message});
                }
                d = std::get<Decoded>(ref);
            } else {
                auto u = decodeUtf8(text, i);
                d = Decoded{{u.cp, 0}, 1, u.length};
            }
            for (int k = 0; k < d.count; ++k) {
                if (auto ok = js.step(c, d.cps[k]); !ok) return fail(ok.error());
            }
            i += d.length;
        } else {
            if (auto ok = html.step(c, b); !ok) return fail(ok.error());
            js.forgetWord();
            ++i;
        }
        if (b == '\n') ++line;
    }
    if (auto ok = html.closeName(c); !ok) return fail(ok.error());
    if (inQuotedJs(c)) js.closeWord(c);
    return c;
}

// ---------------------------------------------------------------------------------------------
// The walk over the tree.

class Walker {
public:
    explicit Walker(std::string_view name) : name_(name) {}

    Result<Context> walk(std::vector<Node>& nodes, Context c) {
        for (auto& node : nodes) {
            switch (node.kind) {
                case Node::Kind::Text: {
                    auto next = scanText(name_, c, node.text, node.line);
                    if (!next) return next.error();
                    c = *next;
                    break;
                }
                case Node::Kind::Print: {
                    if (auto refusal = printRefusal(c)) {
                        return fail(node.line, "cannot print a value " + std::string(*refusal));
                    }
                    node.escaper = escaperFor(c);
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
    if (end->state != State::Text || end->element != Element::None) {
        return walker.fail(lastLine(tmpl.nodes), "the template ends inside " + describe(*end) +
                                                     "; it must end in HTML text");
    }
    return {};
}

}  // namespace quorvo::detail

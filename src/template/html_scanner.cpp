/*
 * Follows HTML text one byte at a time and keeps a Context in step with the place where a
 * browser's tokenizer would stand. HtmlScanner::step takes each byte; the simple markup and
 * comment states go through the kWaits table, the others are handled in its switch. A tag or
 * attribute name gathers in lower case in name_, and only when it ends is it turned into the
 * element or attribute kind stored in the Context. As name_ and endTag_ belong to the scanner and
 * not to the Context, closeName must settle an unfinished name when a text ends, and checkOpenName
 * then tests the first byte that follows.
 */
#include "template/html_scanner.h"

#include <algorithm>
#include <array>

#include "platform/text.h"

namespace quorvo::detail {

namespace {

bool isHtmlSpace(unsigned char b) {
    return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
}

struct ElementName {
    std::string_view name;
    Element element;
};

// Read in both directions: elementOf finds the element of a tag name, nameOf the name that
// RawEndTag compares with the bytes after "</". Names must be lower case, since both sides are
// lowered before comparing.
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

// The elements of an inline <svg> drawing that are followed (lower case).
bool isSvgDrawing(std::string_view name) {
    static constexpr std::array<std::string_view, 13> kDrawing = {
        "svg",    "g",       "rect", "line",  "polyline", "polygon", "path",
        "circle", "ellipse", "text", "tspan", "title",    "desc"};
    return std::find(kDrawing.begin(), kDrawing.end(), name) != kDrawing.end();
}

Element elementOf(std::string_view name) {
    for (const auto& e : kElements) {
        if (e.name == name) return e.element;
    }
    return Element::None;
}

// Compared with the whole name once attrKind has dropped a prefix, so "data" here is the attribute
// of that name, while "data-href" is found as "href".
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
        // Tested before the prefix is dropped, because "xmlns:g" would otherwise be judged as "g"
        // and pass for plain text. Other prefixes go: "xlink:href" has its colon at 5, loses 6
        // characters and is found as "href".
        if (name.substr(0, colon) == "xmlns") return Attr::Url;
        name.remove_prefix(colon + 1);
    }
    if (std::find(kUrlAttributes.begin(), kUrlAttributes.end(), name) != kUrlAttributes.end()) {
        return Attr::Url;
    }
    if (name == "style") return Attr::Css;
    if (name == "srcdoc") return Attr::Html;
    // Comes before the search for parts of names, so that a name like "onurlchange" counts as
    // JavaScript and not as a URL.
    if (name.substr(0, 2) == "on") return Attr::Js;
    for (std::string_view part : {"src", "uri", "url"}) {
        if (name.find(part) != std::string_view::npos) return Attr::Url;
    }
    return Attr::Plain;
}

// The states that move on a few single bytes: on the k-th byte of `on` the scanner moves to
// `next[k]`; on any other byte it falls back to `otherwise`, where it reads that byte again when
// `reread` (the bytes held so far were no start of what was waited for) or takes it when not
// (the byte belongs there).
struct Wait {
    // `next` runs parallel to `on`: for "->", "-" is k = 0 and ">" is k = 1. Entries beyond the
    // length of `on` are filled with State::Text and are not reached.
    State state;
    std::string_view on;
    std::array<State, 3> next;
    State otherwise;
    bool reread;
};

// Each state that step hands to followWait needs a row here. A row whose `otherwise` is its own
// state must not reread, or step would loop on the same byte. Example: after "<!--", the end "
// --->" goes Comment, CommentEndDash, CommentEnd, stays in CommentEnd on the third "-", and
// reaches Text on ">".
constexpr std::array<Wait, 10> kWaits = {{
    {State::MarkupOpen, "-", {State::MarkupOpenDash}, State::BogusComment, true},    // "<!-"
    {State::MarkupOpenDash, "-", {State::CommentStart}, State::BogusComment, true},  // "<!--"
    {State::BogusComment, ">", {State::Text}, State::BogusComment, false},
    {State::CommentStart, "->", {State::CommentStartDash, State::Text}, State::Comment, true},
    {State::CommentStartDash, "->", {State::CommentEnd, State::Text}, State::Comment, true},
    {State::Comment, "-", {State::CommentEndDash}, State::Comment, false},
    {State::CommentEndDash, "-", {State::CommentEnd}, State::Comment, true},  // "--"
    {State::CommentEnd,
     ">!-",
     {State::Text, State::CommentEndBang, State::CommentEnd},
     State::Comment,
     true},
    {State::CommentEndBang, "->", {State::CommentEndDash, State::Text}, State::Comment, true},
    {State::RawLessThanBang, "-", {State::RawLessThanBangDash}, State::Text, true},  // "<!-"
}};

// Moves `c`, in one of the waiting states, over `b`; true when `b` is to be read again.
bool followWait(Context& c, unsigned char b) {
    // The result of the search is dereferenced unchecked, so `c.state` must have a row in kWaits.
    const auto& wait = *std::find_if(kWaits.begin(), kWaits.end(),
                                     [&](const Wait& w) { return w.state == c.state; });
    if (auto k = wait.on.find(static_cast<char>(b)); k != std::string_view::npos) {
        c.state = wait.next[k];
        return false;
    }
    // Rereading matters when the unexpected byte is itself significant: in "<!>" the ">" is no
    // "-", so the state falls back to BogusComment, which reads the same ">" and ends there.
    c.state = wait.otherwise;
    return wait.reread;
}

}  // namespace

// Gives "" for Element::None, which has no entry. The view points at a string literal, so it stays
// valid.
std::string_view nameOf(Element element) {
    for (const auto& e : kElements) {
        if (e.element == element) return e.name;
    }
    return "";
}

// After closeName the state is already BeforeAttr, so in "<di", an action and "v>", the "v" would
// be taken for a new attribute while the browser may see one longer tag name. Hence the next byte
// must end the name; after an attribute name "=" does so too. `c.open` is only read here.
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
    // Returning takes the byte; `continue` reads it again in the new state. That happens at most
    // once per byte, since the states fallen back to (Text, Comment, BogusComment) take whatever
    // comes.
    while (true) {
        switch (c.state) {
            case State::Text:
                if (c.element == Element::None) {
                    if (b == '<') c.state = State::TagOpen;
                } else if (c.element != Element::Plaintext && b == '<') {
                    // Only a possible end: the element is left only once RawEndTag has matched its
                    // whole name. <plaintext> has no end tag, so a "<" there stays text.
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
                    // The "<" was plain text, but this byte may open a tag itself: in "<<b>" the
                    // second "<" does.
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
                // Inside <svg>, "<![CDATA[" opens a section that only "]]>" ends, where HTML
                // reads a comment up to the first ">": the two would disagree on where it ends.
                if (c.svg && b == '[') {
                    return Failure{
                        "inline <svg> is not supported: its content follows other rules"};
                }
                if (followWait(c, b)) continue;
                return {};
            case State::MarkupOpenDash:
            case State::BogusComment:
            case State::CommentStart:
            case State::CommentStartDash:
            case State::Comment:
            case State::CommentEndDash:
            case State::CommentEnd:
            case State::CommentEndBang:
            case State::RawLessThanBang:
                if (followWait(c, b)) continue;
                return {};
            case State::TagName:
                if (isHtmlSpace(b) || b == '/') return finishTagName(c);
                if (b == '>') {
                    // The name must be settled first: finishTagName sets the element whose content
                    // follows and moves to BeforeAttr, which endOfTag then replaces with Text.
                    if (auto ok = finishTagName(c); !ok) return ok;
                    endOfTag(c);
                    return {};
                }
                name_.push_back(toAsciiLower(static_cast<char>(b)));
                return {};
            case State::BeforeAttr:
                if (isHtmlSpace(b)) return {};
                if (b == '/') {
                    // Forgets the last name, so that in "href / =" the "=" starts a new name and
                    // gives no value to href.
                    c.attr = Attr::None;
                } else if (b == '>') {
                    endOfTag(c);
                } else if (b == '=' && c.attr == Attr::Conflict) {
                    return Failure{"\"=\" after branches that end on different attribute names"};
                } else if (b == '=' && c.attr != Attr::None) {
                    // `c.attr` outlives blanks after a name, which is how `href = "x"` still gives
                    // its value to href.
                    c.state = State::BeforeValue;
                } else {
                    c.state = State::AttrName;  // "=" with nothing before starts a name
                    c.attr = Attr::None;
                    name_.assign(1, toAsciiLower(static_cast<char>(b)));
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
                    name_.push_back(toAsciiLower(static_cast<char>(b)));
                }
                return {};
            case State::BeforeValue:
                if (isHtmlSpace(b)) return {};
                if (b == '>') {
                    endOfTag(c);
                } else {
                    // A quote is consumed as the delimiter; any other byte is already the first
                    // character of an unquoted value.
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
                        // Must follow endValue, which leaves the state at BeforeAttr.
                        endOfTag(c);
                    }
                } else if (b == quoteOf(c)) {
                    // For an event handler only the closing quote matters here; its other bytes
                    // leave `c.js` and its companions as they are.
                    endValue(c);
                } else if (c.attr == Attr::Url) {
                    followUrlPath(c, b);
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
                // For <title>, "</title" raises rawMatched from 0 to 5, and the next byte decides:
                // ">" or a blank ends the element, while "x" makes it all text. A mismatch is read
                // again because it may be a "<", as in "</ti</title>".
                if (c.rawMatched < name.size()) {
                    if (toAsciiLower(static_cast<char>(b)) == name[c.rawMatched]) {
                        ++c.rawMatched;
                        return {};
                    }
                    c.state = State::Text;
                    c.rawMatched = 0;
                    continue;
                }
                // Cleared on each way out of this state, because Context compares all its fields
                // and a leftover count would make two equal positions differ.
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

// Keeps TagName and AttrName from outlasting a text, and records in `c.open` which kind of name
// was cut off there. It can fail, as finishTagName refuses some elements; in other states `c` is
// left alone.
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
    name_.assign(1, toAsciiLower(static_cast<char>(b)));
}

Result<void> HtmlScanner::finishTagName(Context& c) {
    // An inline <svg> is followed only while it holds plain drawing elements, whose content and
    // attributes the browser reads as it reads HTML's: no scripts, styles, links, animations or
    // HTML inside it, and no <svg> inside another.
    const bool opensSvg = !endTag_ && name_ == "svg";
    // Inside a drawing, end tags are checked against the list as well; outside one, only the start
    // tags of <math> are refused here.
    if ((opensSvg && c.svg) || (c.svg && !isSvgDrawing(name_)) || (!endTag_ && name_ == "math")) {
        return Failure{"inline <" + std::string(c.svg ? "svg" : name_) +
                       "> is not supported: its content follows other rules"};
    }
    if (opensSvg || c.svg) {
        // Stays true through the inner elements until "</svg>". The element is None even for
        // <title>, whose content inside a drawing is ordinary markup and not raw text.
        c.svg = !(endTag_ && name_ == "svg");
        c.element = Element::None;
        c.state = State::BeforeAttr;
        c.attr = Attr::None;
        return {};
    }
    // An end tag opens no content, so the text after it is ordinary HTML.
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
    // `c.element` is left as finishTagName set it; that is what makes the coming text raw or
    // ordinary.
    c.state = State::Text;
    c.attr = Attr::None;
}

void HtmlScanner::startValue(Context& c, Delim delim) {
    c.state = State::AttrValue;
    c.delim = delim;
    if (c.attr == Attr::Js && delim != Delim::Unquoted) {
        // At the start of a handler no operand stands before a "/", so it begins a regular
        // expression, and "-->" would count as being at the start of a line. An unquoted handler
        // keeps Js::None, in line with inQuotedJs.
        c.js = Js::Code;
        c.slash = Slash::Regexp;
        c.lineStart = true;
    }
}

// Called for each byte of a quoted URL value except its closing quote. "/a/b" goes Start, Slash,
// Path and stays there; "//h" goes Start, Slash, Other; "a/b" is Other from its first byte.
void HtmlScanner::followUrlPath(Context& c, unsigned char b) {
    switch (c.urlPath) {
        case UrlPath::Start:
            c.urlPath = b == '/' ? UrlPath::Slash : UrlPath::Other;
            return;
        case UrlPath::Slash:
            // A second "/" or "\\" would begin another host. Browsers drop tabs and line breaks
            // from a URL, and a character reference may stand for either: those are no path.
            c.urlPath = b == '/' || b == '\\' || b == '&' || b == '\t' || b == '\n' || b == '\r'
                            ? UrlPath::Other
                            : UrlPath::Path;
            return;
        // Both verdicts are final until endValue resets them, so later slashes change nothing.
        case UrlPath::Path:
        case UrlPath::Other:
            return;
    }
}

// Puts back the default of each field that only has meaning within a value, so that branches with
// different attributes can still end in equal contexts. With `c.attr` cleared, a "=" right after
// the closing quote starts a new name.
void HtmlScanner::endValue(Context& c) {
    c.urlPath = UrlPath::Start;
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

}  // namespace quorvo::detail

#pragma once
// The context: where the output stands at a point of the template. The context pass carries one
// through the template; the HTML scanner and, inside quoted event-handler attributes, the
// JavaScript scanner move it on, character by character.

#include <cstdint>

namespace quorvo::detail {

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
// ("/" and then neither "/", "\\", "&" nor a tab or line break), or anything else.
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

// Inside a quoted event-handler attribute, whose characters are JavaScript.
inline bool inQuotedJs(const Context& c) {
    return c.state == State::AttrValue && c.attr == Attr::Js && c.delim != Delim::Unquoted;
}

// The quote that ends the attribute value `c` is in (when it is quoted).
inline unsigned char quoteOf(const Context& c) { return c.delim == Delim::Double ? '"' : '\''; }

}  // namespace quorvo::detail

#pragma once
// The HTML scanner: carries a context over the bytes of markup, which are every byte of a text
// but those of a quoted event handler's JavaScript (its closing quote is markup again). Every
// delimiter is ASCII, so UTF-8 needs no decoding here. A failure holds the reason alone.
//
// The states (Context::state) and what moves between them; "else" reads the byte again in the
// state it names:
//   Text          "<" -> TagOpen; in raw text or RCDATA "<" -> RawLessThan; in <plaintext> none
//   TagOpen       letter -> TagName, "/" -> EndTagOpen, "!" -> MarkupOpen, "?" -> BogusComment,
//                 else Text;  EndTagOpen: letter -> TagName, ">" -> Text, any other BogusComment
//   MarkupOpen    "-" -> MarkupOpenDash, "-" -> CommentStart; else BogusComment, ">" -> Text
//   CommentStart  "-" -> CommentStartDash, "-" -> CommentEnd; ">" -> Text; else Comment
//   Comment       "-" -> CommentEndDash, "-" -> CommentEnd, ">" -> Text; "!" -> CommentEndBang
//                 ("-" -> CommentEndDash, ">" -> Text); any other goes back to Comment
//   TagName       blank or "/" -> BeforeAttr; ">" -> Text, or the content of <script>, <title>...
//   BeforeAttr    a name's byte -> AttrName (blank, "/" -> BeforeAttr); "=" after a name ->
//                 BeforeValue; ">" -> Text
//   BeforeValue   a quote or any other byte -> AttrValue; ">" -> Text
//   AttrValue     the closing quote (unquoted: a blank) -> BeforeAttr; unquoted ">" -> Text.
//                 Inside quotes of an event handler the JavaScript scanner reads the bytes;
//                 inside quotes of a URL-valued one, `urlPath` follows whether the value is a
//                 path of this site.
// Inside an inline <svg> (`svg`), tags are those of the drawing elements alone and open no
// special content; its "</svg>" ends it.
//   RawLessThan   "/" -> RawEndTag; in <script> "!" -> RawLessThanBang, "-" ->
//                 RawLessThanBangDash, where "-" is refused; else Text
//   RawEndTag     the element's own name, then blank or "/" -> BeforeAttr, ">" -> Text, the
//                 element closed; else Text
// The states that move on single bytes (from MarkupOpen to CommentEndBang, and RawLessThanBang)
// follow a table in html_scanner.cpp.

#include <string>
#include <string_view>

#include "platform/result.h"
#include "template/context_state.h"

namespace quorvo::detail {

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
    static void followUrlPath(Context& c, unsigned char b);
    static void endValue(Context& c);

    std::string name_;  // the tag or attribute name being read, in lower case
    bool endTag_ = false;
};

// The lower-case name of an element with content of its own ("script", "textarea", ...).
[[nodiscard]] std::string_view nameOf(Element element);

}  // namespace quorvo::detail

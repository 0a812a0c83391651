#pragma once
// The JavaScript scanner: carries a context over the decoded characters of a quoted
// event-handler attribute. A failure holds the reason alone.
//
// The states (Context::js) and what moves between them; "else" reads the character again in
// the state it names:
//   Code         "'" -> SqString, '"' -> DqString, "/" -> CodeSlash, "<" -> CodeLt, "-" first
//                on a line -> CodeDash, "`" is refused; every other character stays in Code and
//                notes what a "/" would begin (Context::slash, run, afterDigit)
//   CodeSlash    "/" -> LineComment, "*" -> BlockComment; else Regexp, or Code where "/" divides
//   CodeLt       "!" -> CodeLtBang, "-" -> CodeLtBangDash, "-" -> LineComment ("<!--")
//   CodeDash     "-" -> CodeDashDash, ">" -> LineComment ("-->" first on a line)
//                any other character in these chains: the held ones were code, else Code
//   SqString     "\" -> SqEscape (any character -> SqString), "'" -> Code; DqString alike
//   Regexp       "\" -> RegexpEscape (any -> Regexp), "[" -> RegexpClass ("\" ->
//                RegexpClassEscape, "]" -> Regexp), "/" -> Code
//   LineComment  a line terminator -> Code;  BlockComment: "*" -> BlockCommentStar, "/" -> Code
// The code states that wait for a single character (CodeLt, CodeLtBang, CodeLtBangDash,
// CodeDash, CodeDashDash) follow a table in js_scanner.cpp.

#include <string>

#include "platform/result.h"
#include "template/context_state.h"

namespace quorvo::detail {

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
    static bool followWait(Context& c, char32_t cp);
    static void setRun(Context& c, char sign, bool odd);
    static void afterLiteral(Context& c);
    void finishWord(Context& c);

    std::string word_;  // the JavaScript word being read (enough of it for keywords)
    bool resumesWord_;
};

}  // namespace quorvo::detail

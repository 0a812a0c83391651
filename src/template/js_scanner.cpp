#include "template/js_scanner.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "platform/text.h"

namespace quorvo::detail {

namespace {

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

// What the characters that a waiting state holds back turn out to be when the one it waits for
// does not come: an operator ("<", "<!"), after which "/" starts a regular expression, or a run
// of one or two "-".
enum class Held : std::uint8_t { Operator, Minus, MinusMinus };

// The code states that wait for one character: on `on` the scanner moves to `next`; on any
// other, what it held back is code after all, and the character is read again in code.
struct Wait {
    Js state;
    char32_t on;
    Js next;
    Held held;
};

constexpr std::array<Wait, 5> kWaits = {{
    {Js::CodeLt, '!', Js::CodeLtBang, Held::Operator},
    {Js::CodeLtBang, '-', Js::CodeLtBangDash, Held::Operator},
    {Js::CodeLtBangDash, '-', Js::LineComment, Held::Minus},  // "<!--": a comment to the line's end
    {Js::CodeDash, '-', Js::CodeDashDash, Held::Minus},       // "-" first on a line
    {Js::CodeDashDash, '>', Js::LineComment, Held::MinusMinus},  // "-->" first on a line: too
}};

}  // namespace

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
            case Js::CodeLtBang:
            case Js::CodeLtBangDash:
            case Js::CodeDash:
            case Js::CodeDashDash:
                if (followWait(c, cp)) continue;
                return {};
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

// Moves `c`, in one of the waiting states, over `cp`; true when `cp` is to be read again.
bool JsScanner::followWait(Context& c, char32_t cp) {
    const auto& wait =
        *std::find_if(kWaits.begin(), kWaits.end(), [&](const Wait& w) { return w.state == c.js; });
    if (cp == wait.on) {
        c.js = wait.next;
        return false;
    }
    c.js = Js::Code;
    c.lineStart = false;
    switch (wait.held) {
        case Held::Operator:
            c.slash = Slash::Regexp;
            break;
        case Held::Minus:
            setRun(c, '-', true);
            break;
        case Held::MinusMinus:
            setRun(c, '-', false);
            break;
    }
    return true;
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

}  // namespace quorvo::detail

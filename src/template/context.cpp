/*
 * Follows the HTML and JavaScript context through a parsed template, chooses an escaper for each
 * printed value, and rejects a template that prints where no value may stand or whose ways
 * disagree. decideEscaping starts a Walker, which carries a Context by value from node to node:
 * scanText advances it over literal text, printRefusal and then escaperFor judge a print, and join
 * merges the ways through an if or a range. The choices are written into the nodes themselves. The
 * first failure ends the walk and is returned with the template's name and a line.
 */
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

#include "platform/text.h"
#include "template/char_refs.h"
#include "template/context_state.h"
#include "template/html_scanner.h"
#include "template/js_scanner.h"

namespace quorvo::detail {

namespace {

// ---------------------------------------------------------------------------------------------
// Describing contexts, for messages.

bool isRcdata(Element e) { return e == Element::Textarea || e == Element::Title; }

// Gives only the JavaScript half of a description; describe adds the attribute around it. Escape
// states read like the literal they belong to, except that in a string the backslash is named,
// because there it alone is what forbids a print.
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
            // A pending run is named before the slash is looked at, so with run at "+" the text is
            // "JavaScript code, after +" whatever slash holds.
            if (c.run != 0) return std::string("JavaScript code, after ") + c.run;
            return c.slash == Slash::Regexp  ? "JavaScript code where / starts a regular expression"
                   : c.slash == Slash::DivOp ? "JavaScript code where / divides"
                                             : "JavaScript code";
        default:
            return "JavaScript code, inside an unfinished token";
    }
}

// Yields a noun phrase without a final stop, because callers set it in the middle of a sentence,
// as in "ends inside ..." or "... instead of ...".
std::string describe(const Context& c) {
    switch (c.state) {
        case State::Text:
            // The svg flag is tested before the element, so inside a drawing the message names the
            // drawing and not the element.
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
        // Builds the phrase from the outside in. A handler in double quotes that stops within a
        // single-quoted string gives "a single-quoted JavaScript string in a double-quoted
        // event-handler attribute value".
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
            // The state alone does not tell which name is at stake: with open at TagName, a value
            // printed here would touch the tag's name, so that is what the refusal reports.
            return c.open == Open::TagName ? "inside a tag name" : "inside an attribute name";
        case State::BeforeValue:
            return "as an unquoted attribute value";
        case State::AttrValue:
            // Tested before the kind of attribute, so an unquoted value is refused even where the
            // quoted form would be accepted, such as a later path segment of a URL.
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
                    // The one case that leaves this switch: whether a handler takes a value
                    // depends on the JavaScript state, judged next.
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
            // Plain text of a textarea or title accepts a value, but after a "<" that may begin
            // the end tag it could complete or spoil that tag, so here it is refused.
            if (isRcdata(c.element)) return "inside a tag name";
            if (c.element == Element::Script) return "inside a <script> element";
            if (c.element == Element::Style) return "inside a <style> element";
            return "inside a raw-text element";
    }
    return "in an unknown context";
}

// Relies on printRefusal having accepted the context. Only then does a URL attribute mean a later
// path segment, and a handler mean the inside of a quoted string, which are the places these two
// escapers are meant for.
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
    // The copies have the mergeable fields set to one common value, so the comparison below sees
    // just the differences that cannot be merged. The values themselves mean nothing. Attr is
    // levelled only between attributes and slash only in code; elsewhere a difference in them
    // makes the join fail.
    if (x.state == State::BeforeAttr) x.attr = y.attr = Attr::None;
    if (x.js == Js::Code) x.slash = y.slash = Slash::Regexp;
    if (x != y) return std::nullopt;

    Context joined = a;
    // A name open on either way must survive the join, or the text that follows would be scanned
    // as if nothing stood before it.
    if (joined.open == Open::None) joined.open = b.open;
    if (a.state == State::BeforeAttr && a.attr != b.attr) joined.attr = Attr::Conflict;
    // Regexp joined with DivOp gives Unknown, and Unknown joined with either stays Unknown.
    // Conflict behaves the same way for attr, and walkRange needs this to come to an end.
    if (a.js == Js::Code && a.slash != b.slash) joined.slash = Slash::Unknown;
    return joined;
}

// ---------------------------------------------------------------------------------------------
// One text node: its bytes go to the HTML scanner, the decoded characters of a quoted event
// handler to the JavaScript scanner.

Result<Context> scanText(std::string_view templateName, Context c, std::string_view text,
                         int line) {
    // Captures line by reference, so a failure carries the line reached so far and not the one the
    // node starts on.
    auto fail = [&](const Failure& reason) {
        return templateFailure(templateName, line, reason.text);
    };
    // Returns before open is cleared, so an empty text does not cut off a name that the text
    // before it left open. It also guards the read of text[0].
    if (text.empty()) return c;
    // Must run before open is reset below, as must the test for JsWord: both need what the
    // previous text left unfinished.
    if (auto ok = HtmlScanner::checkOpenName(c, static_cast<unsigned char>(text[0])); !ok) {
        return fail(ok.error());
    }
    HtmlScanner html;
    JsScanner js(c.open == Open::JsWord);
    c.open = Open::None;

    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        // Only the raw quote that delimits the attribute goes to the HTML scanner, which can then
        // end the value. The same quote written as "&quot;" is decoded and goes to the JavaScript
        // scanner, as in a browser, where a reference does not close an attribute.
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
            // One reference can stand for two characters: "&ThickSpace;" steps the scanner with
            // U+205F and then U+200A.
            for (int k = 0; k < d.count; ++k) {
                if (auto ok = js.step(c, d.cps[k]); !ok) return fail(ok.error());
            }
            // Moves by bytes of the source and not by characters: "&quot;" is one step of the
            // scanner but six bytes.
            i += d.length;
        } else {
            if (auto ok = html.step(c, b); !ok) return fail(ok.error());
            js.forgetWord();
            ++i;
        }
        // Looks at the source byte, so "&#10;" does not count as a line. Counting after the step
        // means that a failure on the newline itself still names the line it ends.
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

    // Takes the context by value, so a caller can walk several ways from one start. Escapers are
    // stored as the walk goes, so after a failure the earlier prints already have theirs.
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
                    // Text after the print is scanned on from the same state, which holds only if
                    // the escaped value cannot leave it. A body that is walked again overwrites
                    // the choice.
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

    // Public because decideEscaping reports its own failure through it.
    Failure fail(int line, std::string_view message) const {
        return templateFailure(name_, line, message);
    }

private:
    // Both ways start from the same context. If the body is just "<!--" and there is no else, one
    // way ends in a comment and the other in HTML text, and the template is rejected.
    Result<Context> walkIf(Node& node, const Context& start) {
        auto taken = walk(node.body, start);
        if (!taken) return taken.error();
        Context other = start;
        // Without an alternative, or with an empty one, the other way is the start unchanged.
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
        // Keyed by node, then searched by start context, since one body can be reached in several.
        // Without this, ten nested ranges of two rounds each would walk the innermost body 1024
        // times.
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
            // Settled once the body's end adds nothing to its start. Say slash starts as Regexp
            // and the body ends at DivOp: the join is Unknown, the second round starts from that,
            // and joining its end gives Unknown again. Only open, attr and slash can change, each
            // once, so four walks are the most.
            if (*joined == round) break;
            round = *joined;
        }
        // The settled context covers no rounds as well as many, because it was widened from the
        // start itself.
        Context after = round;
        if (!node.alternative.empty()) {
            // The alternative runs in place of the body, so it is walked from the original start
            // and not from the widened one.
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
        // Filed under the start as it was passed in, which is what the lookup above compares. Only
        // successes are kept, as a failure ends the whole walk.
        memo_[&node].emplace_back(start, after);
        return after;
    }

    // A view, so the template's name must outlive the walker.
    std::string_view name_;
    // The keys are node addresses, so the tree's vectors must not grow or move while the walker
    // lives.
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
    // State Text alone is not enough, as it also covers the content of elements: an unclosed title
    // leaves the state at Text with element at Title. An open drawing is seen only in svg.
    if (end->state != State::Text || end->element != Element::None || end->svg) {
        return walker.fail(lastLine(tmpl.nodes), "the template ends inside " + describe(*end) +
                                                     "; it must end in HTML text");
    }
    return {};
}

}  // namespace quorvo::detail

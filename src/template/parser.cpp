/*
 * Parses template text into a tree of nodes in one forward pass. The main loop finds the next
 * "{{", stores the text before it, then lets the action consume input up to its closing "}}",
 * moving the position and the line count along. A stack of open blocks decides which list the next
 * node joins: the template's own, or the body or alternative of the innermost block. A trim marker
 * at an action's end is remembered until the following text is stored. The first failure ends the
 * parse and carries the template's name and a line.
 */
#include "template/parser.h"

#include <algorithm>
#include <string>
#include <utility>

namespace quorvo::detail {

namespace {

// Bounds the block stack, and with it the recursion of code that walks the finished tree. An
// {{else if}} takes a level of its own: an {{if}} followed by 99 of them fills all 100.
constexpr std::size_t kMaxDepth = 100;

// ASCII blanks alone: a no-break space counts as part of a word.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// Counts "\n", so "\r\n" is one line break and a lone "\r" is none.
int countLines(std::string_view s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

std::string quoted(std::string_view s) {
    std::string q;
    q.reserve(s.size() + 2);
    q.append("\"").append(s).append("\"");
    return q;
}

// The words are views into `s` and live no longer than its characters. Trailing blanks leave
// `start` at the end, so they yield no empty word.
std::vector<std::string_view> splitWords(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlank(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !isBlank(s[i])) ++i;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

// ".", ".name" or ".a.b"; gives the message of what is wrong otherwise.
Result<FieldPath> parseField(std::string_view word) {
    FieldPath path;
    path.spelling = std::string(word);
    if (word == ".") return path;
    if (word.empty() || word[0] != '.') {
        return Failure{"bad field " + quoted(word) + ": expected . or .name"};
    }
    // Each turn takes the name up to the next dot: ".a.b" gives "a", then "b", and returns at the
    // end of the word. For ".a." the last turn starts at the end and finds an empty name, which is
    // refused, as is "..".
    std::size_t i = 1;
    while (true) {
        std::size_t start = i;
        while (i < word.size() && word[i] != '.') ++i;
        std::string_view name = word.substr(start, i - start);
        bool good = !name.empty() && isNameStart(name[0]) &&
                    std::all_of(name.begin(), name.end(), isNameChar);
        if (!good) {
            return Failure{"bad field " + quoted(word) +
                           ": expected names of letters, digits and _ after each ."};
        }
        path.names.emplace_back(name);
        if (i == word.size()) return path;
        ++i;  // the '.'
    }
}

// An {{if}} or {{range}} whose {{end}} has not come yet.
struct OpenBlock {
    // Points into the list that holds the node. That list does not grow while the block is open,
    // because new nodes go to the innermost block's own lists, so the pointer stays valid.
    Node* node;
    std::string_view keyword;  // "if", "else if" or "range", for messages
    bool inElse = false;
    bool chained = false;  // an {{else if}}: closed by the {{end}} of the {{if}} it continues
};

class Parser {
public:
    Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {
        tmpl_.name = std::string(name);
    }

    Result<Template> run() {
        while (true) {
            // The text must be stored before the action runs: it uses up the trim request of the
            // previous action and brings line_ to the line where this action starts.
            std::size_t open = text_.find("{{", pos_);
            // "{{-" is a trim marker only with a blank after it. In "{{-x}}" the "-" stays in the
            // word, which is then refused as unexpected.
            bool trimBefore = open != std::string_view::npos && open + 3 < text_.size() &&
                              text_[open + 2] == '-' && isBlank(text_[open + 3]);
            addText(text_.substr(pos_, open == std::string_view::npos ? std::string_view::npos
                                                                      : open - pos_),
                    trimBefore);
            if (open == std::string_view::npos) break;
            if (auto done = action(open, trimBefore); !done) return done.error();
        }
        if (!stack_.empty()) {
            // Names the innermost open block and the line it began on, while the failure itself
            // points at the last line of the text.
            const auto& block = stack_.back();
            return fail(line_, "unexpected end of template: expected {{end}} for the {{" +
                                   std::string(block.keyword) + "}} on line " +
                                   std::to_string(block.node->line));
        }
        return std::move(tmpl_);
    }

private:
    Failure fail(int line, std::string_view message) const {
        return templateFailure(name_, line, message);
    }

    // The list that receives the next node. Ask again after any change to the stack, as another
    // block may then be the innermost.
    std::vector<Node>& current() {
        if (stack_.empty()) return tmpl_.nodes;
        auto& block = stack_.back();
        return block.inElse ? block.node->alternative : block.node->body;
    }

    // Adds the text before an action (or the end), trimmed as the neighbouring markers ask.
    void addText(std::string_view text, bool trimEnd) {
        int line = line_;
        line_ += countLines(text);
        if (trimNext_) {
            std::size_t skip = 0;
            while (skip < text.size() && isBlank(text[skip])) ++skip;
            line += countLines(text.substr(0, skip));
            text.remove_prefix(skip);
            // Cleared even when the text is empty, so a marker reaches no further than the next
            // action: "{{.a -}}{{.b}} x" keeps the blank before "x".
            trimNext_ = false;
        }
        if (trimEnd) {
            while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
        }
        if (text.empty()) return;
        Node node;
        node.kind = Node::Kind::Text;
        node.line = line;
        node.text = std::string(text);
        current().push_back(std::move(node));
    }

    Result<void> action(std::size_t open, bool trimBefore) {
        // Kept before line_ moves on, so that nodes and failures carry the line where the action
        // starts even if it spans several.
        int line = line_;
        std::size_t inner = open + (trimBefore ? 3 : 2);
        std::size_t start = inner;
        while (start < text_.size() && isBlank(text_[start])) ++start;
        // Comments are recognised before the search for "}}", so a comment may contain "}}"
        // itself.
        if (text_.compare(start, 2, "/*") == 0) return comment(line, open, start + 2);

        std::size_t close = text_.find("}}", inner);
        if (close == std::string_view::npos) return fail(line, "unclosed action: expected }}");
        line_ += countLines(text_.substr(open, close + 2 - open));
        pos_ = close + 2;

        std::string_view content = text_.substr(inner, close - inner);
        // The closing marker needs a blank before its "-"; in "{{.name-}}" the "-" belongs to the
        // field and makes it a bad name.
        if (content.size() >= 2 && content.back() == '-' && isBlank(content[content.size() - 2])) {
            trimNext_ = true;
            content.remove_suffix(1);
        }
        auto words = splitWords(content);
        if (words.empty())
            return fail(line, "empty action: expected .name, if, range, else or end");

        std::string_view verb = words[0];
        if (verb == "if" || verb == "range") return openBlock(line, verb, words);
        if (verb == "else") return elseBranch(line, words);
        if (verb == "end") return endBlock(line, words);
        if (verb[0] == '.') {
            if (words.size() > 1) {
                return fail(line, "unexpected " + quoted(words[1]) + " after " + std::string(verb) +
                                      ": expected }}");
            }
            auto field = parseField(verb);
            // parseField knows no position, so its message gets the template's name and line here.
            if (!field) return fail(line, field.error().text);
            Node node;
            node.kind = Node::Kind::Print;
            node.line = line;
            node.field = std::move(*field);
            current().push_back(std::move(node));
            return {};
        }
        return fail(line, "unexpected " + quoted(verb) +
                              " in action: expected .name, if, range, else or end");
    }

    Result<void> comment(int line, std::size_t open, std::size_t body) {
        std::size_t end = text_.find("*/", body);
        if (end == std::string_view::npos) return fail(line, "unclosed comment: expected */}}");
        std::size_t after = end + 2;
        std::size_t r = after;
        while (r < text_.size() && isBlank(text_[r])) ++r;
        std::size_t close;
        if (r > after && r < text_.size() && text_[r] == '-' &&
            text_.compare(r + 1, 2, "}}") == 0) {
            trimNext_ = true;
            close = r + 1;
        } else if (text_.compare(r, 2, "}}") == 0) {
            close = r;
        } else {
            return fail(line, "comment not closed by }}: expected }} right after */");
        }
        line_ += countLines(text_.substr(open, close + 2 - open));
        pos_ = close + 2;
        return {};
    }

    Result<void> openBlock(int line, std::string_view verb,
                           const std::vector<std::string_view>& words) {
        if (words.size() < 2) {
            return fail(line, "missing value for {{" + std::string(verb) +
                                  "}}: expected a field such as .name");
        }
        if (words.size() > 2) {
            return fail(line, "too many values in {{" + std::string(verb) +
                                  "}}: expected one field such as .name");
        }
        auto field = parseField(words[1]);
        if (!field) return fail(line, field.error().text);
        if (stack_.size() >= kMaxDepth) {
            return fail(line, "{{if}} and {{range}} nest deeper than " + std::to_string(kMaxDepth) +
                                  " levels");
        }
        Node node;
        node.kind = verb == "if" ? Node::Kind::If : Node::Kind::Range;
        node.line = line;
        node.field = std::move(*field);
        // The parent's list must be taken before the block is put on the stack, or the node would
        // be added to itself. The address is taken after the insertion, which may move the list's
        // elements.
        auto& list = current();
        list.push_back(std::move(node));
        stack_.push_back(OpenBlock{&list.back(), verb == "if" ? "if" : "range"});
        return {};
    }

    Result<void> elseBranch(int line, const std::vector<std::string_view>& words) {
        bool elseIf = words.size() >= 2 && words[1] == "if";
        if (words.size() >= 2 && !elseIf) {
            return fail(line, "unexpected " + quoted(words[1]) + " after else: expected }} or if");
        }
        std::string_view spelled = elseIf ? "{{else if}}" : "{{else}}";
        if (stack_.empty()) return fail(line, "unexpected " + std::string(spelled));
        auto& block = stack_.back();
        // After an {{else if}} the innermost block is the chained one, whose own else is still
        // free, so a final {{else}} is accepted there.
        if (block.inElse) {
            return fail(line, "unexpected " + std::string(spelled) + ": the {{" +
                                  std::string(block.keyword) + "}} on line " +
                                  std::to_string(block.node->line) +
                                  " already has its {{else}}; expected {{end}}");
        }
        if (elseIf && block.node->kind == Node::Kind::Range) {
            return fail(line, "unexpected {{else if}}: a {{range}} takes a plain {{else}}");
        }
        // Must precede openBlock, which then places the chained {{if}} in this block's
        // alternative. "{{if .a}}1{{else if .b}}2{{else}}3{{end}}" becomes an if on .a with body
        // 1, whose alternative is an if on .b with body 2 and alternative 3.
        block.inElse = true;
        if (!elseIf) return {};

        // Without the leading "else" the words look like those of a plain {{if}}, so openBlock's
        // checks on their number apply unchanged.
        std::vector<std::string_view> condition(words.begin() + 1, words.end());
        if (auto opened = openBlock(line, "if", condition); !opened) {
            return opened;
        }
        // openBlock has grown the stack, which may invalidate `block`; the new entry is reached
        // through back() instead.
        stack_.back().keyword = "else if";
        stack_.back().chained = true;
        return {};
    }

    Result<void> endBlock(int line, const std::vector<std::string_view>& words) {
        if (words.size() > 1) {
            return fail(line, "unexpected " + quoted(words[1]) + " after end: expected }}");
        }
        if (stack_.empty()) return fail(line, "unexpected {{end}}");
        bool chained;
        // One {{end}} closes a whole chain: for an {{if}} with two {{else if}} it removes both
        // chained entries and then the {{if}}, which is not chained and stops the loop.
        do {
            chained = stack_.back().chained;
            stack_.pop_back();
        } while (chained);
        return {};
    }

    std::string_view name_;
    std::string_view text_;
    Template tmpl_;
    std::vector<OpenBlock> stack_;
    // The first byte not yet consumed; line_ is the line it stands on.
    std::size_t pos_ = 0;
    int line_ = 1;
    bool trimNext_ = false;
};

}  // namespace

Failure templateFailure(std::string_view name, int line, std::string_view message) {
    std::string text;
    // The fixed parts take 13 characters, which leaves room for a line number of three digits; a
    // longer one merely lets the string grow.
    text.reserve(16 + name.size() + message.size());
    text.append("template: ").append(name).append(":").append(std::to_string(line)).append(": ");
    text.append(message);
    return Failure{std::move(text)};
}

// The tree owns copies of its strings, so neither `name` nor `text` needs to outlive this call.
Result<Template> parseTemplate(std::string_view name, std::string_view text) {
    return Parser(name, text).run();
}

}  // namespace quorvo::detail

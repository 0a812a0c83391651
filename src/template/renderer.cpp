/*
 * Renders a parsed template by walking its tree against a value and appending to the caller's
 * string. A cheap estimate of the output's size comes first, to reserve memory once. Then each
 * node is handled in order, recursing into branches and loop bodies; a loop body sees the list
 * element as its current value, while a branch keeps the one around it. Printed values go through
 * the escaper already set in their node, so the escaping must be decided before rendering. A
 * failure stops the walk, and what was appended before it stays in the output.
 */
#include "template/renderer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/text.h"

namespace quorvo::detail {

namespace {

// U+FFFD in UTF-8, written for malformed UTF-8 by the HTML and JavaScript escapers, and for a NUL
// in HTML, where no character reference can yield one.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// For each ASCII byte, what an escaper writes in its place; empty for "unchanged". Bytes from
// 0x80 up are checked as UTF-8.
using Table = std::array<std::string_view, 128>;

// Both kinds of quotes are replaced, so one table serves text as well as values in either quotes.
// Blanks stay as they are, so it does not suit unquoted values.
constexpr Table makeHtmlTable() {
    Table t{};
    t['&'] = "&amp;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    t['"'] = "&#34;";
    t['\''] = "&#39;";
    t['+'] = "&#43;";
    t[0] = kReplacementCharacter;
    return t;
}

// The position is the control character's code, so the order must not change: entry 9 is the tab,
// entry 10 the line feed.
constexpr std::array<std::string_view, 32> kJsControls = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\u0008", "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
};

constexpr Table makeJsTable() {
    Table t{};
    for (std::size_t i = 0; i < kJsControls.size(); ++i) t[i] = kJsControls[i];
    t['\\'] = "\\\\";
    t['\''] = "\\u0027";
    t['"'] = "\\u0022";
    t['&'] = "\\u0026";
    t['+'] = "\\u002b";
    t['/'] = "\\/";
    t['<'] = "\\u003c";
    t['>'] = "\\u003e";
    t['`'] = "\\u0060";
    return t;
}

constexpr Table kHtmlTable = makeHtmlTable();
constexpr Table kJsTable = makeJsTable();

// For each byte, whether it is ASCII that the table leaves unchanged: the bytes a run of
// unchanged text is scanned over without a further look.
using Plain = std::array<bool, 256>;

constexpr Plain plainOf(const Table& table) {
    Plain plain{};
    // Stops at 128, which leaves the bytes from 0x80 up false: they must go through the UTF-8
    // check.
    for (std::size_t b = 0; b < table.size(); ++b) plain[b] = table[b].empty();
    return plain;
}

constexpr Plain kHtmlPlain = plainOf(kHtmlTable);
constexpr Plain kJsPlain = plainOf(kJsTable);

// Copies runs of unchanged bytes in one append each; `js` adds the line and paragraph
// separators to what is replaced.
template <bool js>
void appendEscaped(std::string& out, std::string_view text, const Table& table,
                   const Plain& plain) {
    // Read as unsigned, since a plain char may be negative and would index outside the table.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // Bytes from `run` to `i` are looked at but not yet copied. For "a<b" in HTML the "<" at 1
    // flushes "a", appends "&lt;" and sets both to 2; the flush after the loop then copies "b".
    std::size_t run = 0;
    std::size_t i = 0;
    auto flush = [&](std::size_t upTo) { out.append(text.data() + run, upTo - run); };
    while (i < text.size()) {
        while (i < text.size() && plain[bytes[i]]) ++i;
        if (i == text.size()) break;
        auto b = bytes[i];
        if (b < 0x80) {
            flush(i);
            out.append(table[b]);
            run = ++i;
            continue;
        }
        auto u = decodeUtf8(text, i);
        // A valid character stays in the pending run, so nothing is copied yet. The two separators
        // are taken out for JavaScript because older engines end a string literal at them.
        if (u.valid && !(js && (u.cp == 0x2028 || u.cp == 0x2029))) {
            i += u.length;
            continue;
        }
        flush(i);
        if (u.valid) {
            out.append(u.cp == 0x2028 ? "\\u2028" : "\\u2029");
        } else {
            // One replacement character stands for all the bytes that the decoder reports as one
            // malformed sequence.
            out.append(kReplacementCharacter);
        }
        i += u.length;
        run = i;
    }
    flush(i);
}

// A size to reserve before rendering: the template's texts, with each {{range}} counted as
// often as its list has elements (a stream's count is not known: none) and each print as long
// as its value in the first element.
// Looks up only what the first element of each list holds, so it costs little.
std::size_t sizeHint(const std::vector<Node>& nodes, const Value* dot);

// Follows a path as resolve does, but gives null for a missing field instead of failing: the
// estimate must not report errors that rendering might never reach.
const Value* peek(const FieldPath& path, const Value* dot) {
    for (const auto& name : path.names) {
        if (dot == nullptr) return nullptr;
        dot = dot->field(name);
    }
    return dot;
}

std::size_t sizeHint(const std::vector<Node>& nodes, const Value* dot) {
    std::size_t size = 0;
    for (const auto& node : nodes) {
        switch (node.kind) {
            case Node::Kind::Text:
                size += node.text.size();
                break;
            case Node::Kind::Print: {
                const Value* v = peek(node.field, dot);
                // The 8 bytes on top leave room for escapes; a value that is missing or not text
                // counts as 8.
                size += v != nullptr && v->asText() != nullptr ? v->asText()->size() + 8 : 8;
                break;
            }
            case Node::Kind::If:
                // The condition is not looked at; the larger branch counts, so the estimate leans
                // towards too much.
                size += std::max(sizeHint(node.body, dot), sizeHint(node.alternative, dot));
                break;
            case Node::Kind::Range: {
                const Value* v = peek(node.field, dot);
                const auto* list = v != nullptr ? v->asList() : nullptr;
                if (list == nullptr || list->empty()) {
                    size += sizeHint(node.alternative, dot);
                } else {
                    // The body is measured once, for the first element. With 200 elements, 30
                    // bytes of text and a first value of 12 bytes, this adds 200 * (30 + 20) =
                    // 10000.
                    size += list->size() * sizeHint(node.body, &list->front());
                }
                break;
            }
        }
    }
    return size;
}

std::string quoted(std::string_view s) {
    std::string q;
    q.reserve(s.size() + 2);
    q.append("\"").append(s).append("\"");
    return q;
}

class Renderer {
public:
    Renderer(const Template& tmpl, std::string& out) : tmpl_(tmpl), out_(out) {}

    // `atRoot` says whether `dot` is still the data passed in; it affects only the wording of
    // failures. The recursion is as deep as the blocks nest, not as long as the lists.
    Result<void> nodes(const std::vector<Node>& list, const Value& dot, bool atRoot) {
        for (const auto& node : list) {
            switch (node.kind) {
                case Node::Kind::Text:
                    out_.append(node.text);
                    break;
                case Node::Kind::Print: {
                    auto value = resolve(node, dot, atRoot);
                    if (!value) return value.error();
                    if (auto printed = print(node, **value); !printed) return printed;
                    break;
                }
                case Node::Kind::If: {
                    auto value = resolve(node, dot, atRoot);
                    if (!value) return value.error();
                    const auto& branch = (*value)->truth() ? node.body : node.alternative;
                    if (auto done = nodes(branch, dot, atRoot); !done) return done;
                    break;
                }
                case Node::Kind::Range: {
                    auto value = resolve(node, dot, atRoot);
                    if (!value) return value.error();
                    // A stream hands over its elements one at a time and its length is not known
                    // beforehand, so whether the {{else}} part is due shows only after it has run.
                    if (const auto* each = (*value)->asStream()) {
                        bool any = false;
                        auto ranged = (*each)([&](const Value& element) -> Result<void> {
                            // Set before the body is rendered, so an element whose body writes
                            // nothing still counts.
                            any = true;
                            return nodes(node.body, element, false);
                        });
                        if (!ranged) return ranged;
                        if (!any) {
                            // With no element there is no new current value: the {{else}} part is
                            // rendered with the one outside the loop.
                            if (auto done = nodes(node.alternative, dot, atRoot); !done)
                                return done;
                        }
                        break;
                    }
                    const auto* elements = (*value)->asList();
                    if (elements == nullptr) {
                        return fail(node, "cannot range over " + node.field.spelling +
                                              ": it is a " +
                                              std::string(Value::kindName((*value)->kind())) +
                                              ", not a list");
                    }
                    if (elements->empty()) {
                        if (auto done = nodes(node.alternative, dot, atRoot); !done) return done;
                    }
                    for (const auto& element : *elements) {
                        if (auto done = nodes(node.body, element, false); !done) return done;
                    }
                    break;
                }
            }
        }
        return {};
    }

private:
    Failure fail(const Node& node, std::string_view message) const {
        return templateFailure(tmpl_.name, node.line, message);
    }

    // The value that node.field names, starting at `dot`.
    Result<const Value*> resolve(const Node& node, const Value& dot, bool atRoot) const {
        // A path without names returns `dot` itself, and a missing field returns a failure, so a
        // successful result is not null. It points at existing values and copies none, so use it
        // while they live.
        const Value* v = &dot;
        const auto& names = node.field.names;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const Value* next = v->field(names[i]);
            if (next != nullptr) {
                v = next;
                continue;
            }
            // Names the value in which the lookup failed: for ".a.b.c" with "c" missing that is
            // ".a.b"; for a first name it is the data or the current element.
            std::string where = i > 0    ? joinNames(names, i)
                                : atRoot ? std::string("the data")
                                         : std::string("the current element");
            // Tells a value that cannot have fields from a record that lacks this one, as the two
            // call for different corrections by the template's writer.
            if (v->asRecord() == nullptr) {
                return fail(node, "cannot read field " + quoted(names[i]) + ": " + where +
                                      " is a " + std::string(Value::kindName(v->kind())) +
                                      ", not a record");
            }
            return fail(node, "no field " + quoted(names[i]) + " in " + where);
        }
        return v;
    }

    static std::string joinNames(const std::vector<std::string>& names, std::size_t count) {
        std::string s;
        for (std::size_t i = 0; i < count; ++i) s.append(".").append(names[i]);
        return s;
    }

    Result<void> print(const Node& node, const Value& value) {
        std::string_view text;
        // Text is viewed, not copied; the escapers write straight from it to the output. Booleans
        // take the same way through the escaper as text does.
        if (const auto* t = value.asText()) {
            text = *t;
        } else if (const auto* b = value.asBoolean()) {
            text = *b ? "true" : "false";
        } else {
            return fail(node, "cannot print " + node.field.spelling + ": it is a " +
                                  std::string(Value::kindName(value.kind())));
        }
        switch (node.escaper) {
            case Escaper::Html:
                appendHtmlEscaped(out_, text);
                return {};
            case Escaper::JsStringInHtml:
                appendJsStringEscaped(out_, text);
                return {};
            case Escaper::UrlPathSegment:
                appendPathSegmentEscaped(out_, text);
                return {};
            // Writing the value unescaped is no option here, so this fails. A tree straight from
            // parseTemplate ends here at the first text or boolean it prints.
            case Escaper::Undecided:
                break;
        }
        return fail(node, "the escaping of " + node.field.spelling + " was never decided");
    }

    const Template& tmpl_;
    std::string& out_;
};

}  // namespace

void appendHtmlEscaped(std::string& out, std::string_view text) {
    appendEscaped<false>(out, text, kHtmlTable, kHtmlPlain);
}

// Works on bytes, without checking UTF-8: "é" becomes "%C3%A9". A "/" becomes "%2F", so "a/b" adds
// no further segment to the path. The output consists of unreserved characters and "%" alone, so
// it needs no HTML escaping inside the quoted attribute.
void appendPathSegmentEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high half of the byte comes first: 0x2F gives 2 and 15, hence "2F".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

void appendJsStringEscaped(std::string& out, std::string_view text) {
    appendEscaped<true>(out, text, kJsTable, kJsPlain);
}

Result<void> renderTemplate(const Template& tmpl, const Value& data, std::string& out) {
    std::size_t hint = sizeHint(tmpl.nodes, &data);
    // Counts what `out` already holds, since rendering appends, and adds an eighth for escapes and
    // longer later elements: a hint of 800 reserves 900 more bytes. A low estimate costs only a
    // reallocation.
    out.reserve(out.size() + hint + hint / 8);
    return Renderer(tmpl, out).nodes(tmpl.nodes, data, true);
}

}  // namespace quorvo::detail

/*
 * Runs parseTemplate on small templates and compares either the tree it builds or the exact text
 * of its error. On the success side, shape flattens the node tree into one string, so structure,
 * text, field spelling and line numbers are checked in a single comparison. On the failure side,
 * the whole message is compared, which makes its wording and its line number part of what is
 * pinned. Split field names, the initial escaper and the nesting limit have tests of their own,
 * because shape shows none of them.
 */
#include "template/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvo::detail {
namespace {

using namespace std::string_literals;

// A compact picture of a tree: T"text" P(.a) I(.a){...|...} R(.a){...|...}, with line numbers
// as @n after each node.
std::string shape(const std::vector<Node>& nodes) {
    // Nodes are written in order and blocks recurse into both branches. The space after each line
    // number stays in the result, so expected strings need it too: {{if .a}}y{{end}} gives
    // I(.a){T"y"@1 |}@1 with a trailing space inside the braces and at the end.
    std::string s;
    for (const auto& n : nodes) {
        switch (n.kind) {
            case Node::Kind::Text:
                s += "T\"" + n.text + "\"";
                break;
            case Node::Kind::Print:
                s += "P(" + n.field.spelling + ")";
                break;
            case Node::Kind::If:
            case Node::Kind::Range:
                // The bar is written even when there is no alternative, so an empty right side
                // means that no else content was parsed.
                s += (n.kind == Node::Kind::If ? "I(" : "R(") + n.field.spelling + "){" +
                     shape(n.body) + "|" + shape(n.alternative) + "}";
                break;
        }
        s += "@" + std::to_string(n.line) + " ";
    }
    return s;
}

TEST(ParseTemplate, BuildsTheTree) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain", "T\"plain\"@1 "},
        {"a{{.x}}b", "T\"a\"@1 P(.x)@1 T\"b\"@1 "},
        {"{{ .x }}{{.}}{{.a.b_2}}", "P(.x)@1 P(.)@1 P(.a.b_2)@1 "},
        {"{{if .a}}y{{end}}", "I(.a){T\"y\"@1 |}@1 "},
        {"{{if .a}}y{{else}}n{{end}}", "I(.a){T\"y\"@1 |T\"n\"@1 }@1 "},
        {"{{if .a}}1{{else if .b}}2{{else}}3{{end}}",
         "I(.a){T\"1\"@1 |I(.b){T\"2\"@1 |T\"3\"@1 }@1 }@1 "},
        {"{{range .l}}<{{.}}>{{end}}", "R(.l){T\"<\"@1 P(.)@1 T\">\"@1 |}@1 "},
        {"{{range .l}}x{{else}}none{{end}}", "R(.l){T\"x\"@1 |T\"none\"@1 }@1 "},
        {"{{range .l}}{{if .a}}{{range .m}}{{.b}}{{end}}{{end}}{{end}}",
         "R(.l){I(.a){R(.m){P(.b)@1 |}@1 |}@1 |}@1 "},
        {"a{{/* note */}}b", "T\"a\"@1 T\"b\"@1 "},
        {"a{{ /* {{.x}} }} */ }}b", "T\"a\"@1 T\"b\"@1 "},
        {"a \n {{- .x -}} \n b", "T\"a\"@1 P(.x)@2 T\"b\"@3 "},
        {"a  {{- /* c */ -}}  b", "T\"a\"@1 T\"b\"@1 "},
        {"x\ny\n{{.a}}\n\nz", "T\"x\ny\n\"@1 P(.a)@3 T\"\n\nz\"@3 "},
        {"{{/* two\nlines */}}{{.a}}", "P(.a)@2 "},
        {"{{if\n.a}}{{end}}{{.b}}", "I(.a){|}@1 P(.b)@2 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto t = parseTemplate("t", c.text);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a successful result. A failure here also leaves the test before t is
        // dereferenced below.
        ASSERT_TRUE(t) << t.error().text;
        EXPECT_EQ(t->name, "t");
        EXPECT_EQ(shape(t->nodes), c.want);
    }
}

TEST(ParseTemplate, FieldPathsAreSplitIntoNames) {
    auto t = parseTemplate("t", "{{.a.b.c}}{{.}}");
    ASSERT_TRUE(t) << t.error().text;
    ASSERT_EQ(t->nodes.size(), 2u);
    EXPECT_EQ(t->nodes[0].field.names, (std::vector<std::string>{"a", "b", "c"}));
    // A lone dot is a field with no names, which stands for the current value itself.
    EXPECT_TRUE(t->nodes[1].field.names.empty());
    // Parsing leaves the escaper open; decideEscaping has to run before such a node can be
    // printed.
    EXPECT_EQ(t->nodes[0].escaper, Escaper::Undecided);
}

TEST(ParseTemplate, FailuresNameTemplateLineAndWhatWasExpected) {
    struct Case {
        std::string text;
        std::string_view want;
    };
    const std::vector<Case> cases = {
        {"{{end}}", "template: t:1: unexpected {{end}}"},
        {"a\n\n{{if .a}}{{end}}{{end}}", "template: t:3: unexpected {{end}}"},
        {"{{else}}", "template: t:1: unexpected {{else}}"},
        {"{{else if .a}}", "template: t:1: unexpected {{else if}}"},
        {"{{if .a}}\n{{else}}\n{{else}}{{end}}",
         "template: t:3: unexpected {{else}}: the {{if}} on line 1 already has its {{else}}; "
         "expected {{end}}"},
        {"{{range .a}}{{else}}{{else}}{{end}}",
         "template: t:1: unexpected {{else}}: the {{range}} on line 1 already has its {{else}}; "
         "expected {{end}}"},
        {"{{if .a}}{{else if .b}}{{else}}{{else}}{{end}}",
         "template: t:1: unexpected {{else}}: the {{else if}} on line 1 already has its "
         "{{else}}; expected {{end}}"},
        {"{{range .a}}{{else if .b}}{{end}}",
         "template: t:1: unexpected {{else if}}: a {{range}} takes a plain {{else}}"},
        {"{{else range .a}}", "template: t:1: unexpected \"range\" after else: expected }} or if"},
        {"a\n{{if .a}}\n\nb",
         "template: t:4: unexpected end of template: expected {{end}} for "
         "the {{if}} on line 2"},
        {"{{range .a}}{{if .b}}{{end}}",
         "template: t:1: unexpected end of template: expected {{end}} for the {{range}} on "
         "line 1"},
        {"{{if .a}}{{else if .b}}\n",
         "template: t:2: unexpected end of template: expected "
         "{{end}} for the {{else if}} on line 1"},
        {"x\n{{.a", "template: t:2: unclosed action: expected }}"},
        {"{{/* x", "template: t:1: unclosed comment: expected */}}"},
        {"{{/* x */ .a}}", "template: t:1: comment not closed by }}: expected }} right after */"},
        {"{{}}", "template: t:1: empty action: expected .name, if, range, else or end"},
        {"{{ \n }}", "template: t:1: empty action: expected .name, if, range, else or end"},
        {"{{len .a}}",
         "template: t:1: unexpected \"len\" in action: expected .name, if, range, else or end"},
        {"{{-.a}}",
         "template: t:1: unexpected \"-.a\" in action: expected .name, if, range, else or end"},
        {"{{$x}}",
         "template: t:1: unexpected \"$x\" in action: expected .name, if, range, else or end"},
        {"{{.a | html}}", "template: t:1: unexpected \"|\" after .a: expected }}"},
        {"{{.a..b}}",
         "template: t:1: bad field \".a..b\": expected names of letters, digits and _ after "
         "each ."},
        {"{{.1a}}",
         "template: t:1: bad field \".1a\": expected names of letters, digits and _ after each ."},
        {"{{.a.}}",
         "template: t:1: bad field \".a.\": expected names of letters, digits and _ after each ."},
        {"{{if a}}{{end}}", "template: t:1: bad field \"a\": expected . or .name"},
        {"{{if}}{{end}}",
         "template: t:1: missing value for {{if}}: expected a field such as .name"},
        {"{{range}}{{end}}",
         "template: t:1: missing value for {{range}}: expected a field such as .name"},
        {"{{if .a .b}}{{end}}",
         "template: t:1: too many values in {{if}}: expected one field such as .name"},
        {"{{if .a}}{{end .a}}", "template: t:1: unexpected \".a\" after end: expected }}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parseTemplate("t", c.text);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().text, c.want);
    }
}

TEST(ParseTemplate, NestingIsLimitedTo100Blocks) {
    std::string ok;
    for (int i = 0; i < 100; ++i) ok += "{{if .a}}";
    for (int i = 0; i < 100; ++i) ok += "{{end}}";
    EXPECT_TRUE(parseTemplate("t", ok));

    std::string deep;
    // None of these blocks is closed, so the input is also unfinished. Getting the depth message
    // shows that the limit is applied on opening a block, before the end of the text is reached.
    for (int i = 0; i < 101; ++i) deep += "{{if .a}}";
    auto t = parseTemplate("t", deep);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text, "template: t:1: {{if}} and {{range}} nest deeper than 100 levels");
}

}  // namespace
}  // namespace quorvo::detail

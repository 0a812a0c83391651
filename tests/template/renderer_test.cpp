/*
 * Checks the escaping functions one by one, then whole renderings of parsed templates against
 * hand-built data. The escapers append to a caller's string, so their tests start from a non-empty
 * buffer or compare one escaper's output with the other's. Rendering tests go through ready, which
 * parses a template and decides its escaping, the two steps renderTemplate depends on. Output is
 * appended as the tree is walked, so a failed rendering leaves what came before the failing node,
 * and the tests compare that partial output along with the error text.
 */
#include "template/renderer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "template/context.h"
#include "template/parser.h"
#include "template/value.h"

namespace quorvo::detail {
namespace {

using namespace std::string_literals;

// The UTF-8 bytes of U+FFFD, the replacement character.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Both members own their bytes. Some inputs hold a NUL, which needs a counted string, and some
// expected values are built by concatenation, so a view of them would dangle once the table is
// built.
struct EscapeCase {
    std::string in;
    std::string want;
};

// The leading bracket stands for output already written. An escaper that assigned to the string
// instead of appending would lose it and fail each comparison.
std::string html(std::string_view s) {
    std::string out = "[";
    appendHtmlEscaped(out, s);
    return out;
}

std::string js(std::string_view s) {
    std::string out = "[";
    appendJsStringEscaped(out, s);
    return out;
}

TEST(AppendHtmlEscaped, ReplacesExactlyTheTableAndAppends) {
    // Besides the five usual markup characters, + and NUL are replaced. Other control bytes, the
    // backtick and well-formed multi-byte characters pass through unchanged, including U+2028,
    // which the JavaScript escaper treats differently.
    const std::vector<EscapeCase> cases = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"&", "&amp;"},
        {"<", "&lt;"},
        {">", "&gt;"},
        {"\"", "&#34;"},
        {"'", "&#39;"},
        {"+", "&#43;"},
        {"a\0b"s, "a" + std::string(kFffd) + "b"},
        {"<a href=\"x\">O'Neil & co+</a>",
         "&lt;a href=&#34;x&#34;&gt;O&#39;Neil &amp; co&#43;&lt;/a&gt;"},
        {"`/\\=;:%#\t\n\x01\x7f", "`/\\=;:%#\t\n\x01\x7f"},
        {"\xC3\xA9\xE2\x9C\xA8\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x9C\xA8\xF0\x9F\x98\x80"},
        {"\xE2\x80\xA8", "\xE2\x80\xA8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(html(c.in), "[" + c.want);
    }
}

TEST(AppendHtmlEscaped, IllFormedUtf8BecomesOneReplacementPerMaximalSubpart) {
    const std::string r(kFffd);
    // A truncated but so far valid sequence counts as one unit: E2 82 gives one replacement. A
    // byte that cannot continue the sequence starts a new unit: ED allows only 80 to 9F next, so
    // ED A0 80 gives three, and F4 allows at most 8F, so F4 90 80 80 gives four. The byte that
    // broke the sequence is still handled normally, as the < after E2 82 becomes &lt;.
    const std::vector<EscapeCase> cases = {
        {"\xFF", r},
        {"a\xC3", "a" + r},
        {"\xC3(", r + "("},
        {"\xE2\x82", r},
        {"\xE2\x82<", r + "&lt;"},
        {"\xED\xA0\x80", r + r + r},
        {"\xC0\xAF", r + r},
        {"\xF0\x9F\x98", r},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"ok\x80ok", "ok" + r + "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(html(c.in), "[" + c.want);
    }
}

TEST(AppendPathSegmentEscaped, KeepsOnlyUnreservedBytes) {
    // This escaper works byte by byte and does not examine UTF-8, so a stray FF becomes %FF rather
    // than a replacement character. Hex digits are upper case, and the slash is encoded too, which
    // keeps the value within one segment.
    const std::vector<EscapeCase> cases = {
        {"", ""},
        {"abcXYZ-019._~", "abcXYZ-019._~"},
        {"a/b?c#d", "a%2Fb%3Fc%23d"},
        {"\"'<>& %", "%22%27%3C%3E%26%20%25"},
        {"\r\n\0"s, "%0D%0A%00"},
        {"\xC3\xA9\xFF", "%C3%A9%FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The prefix is a character the escaper would turn into %3C, so the test also fails if
        // text already in the buffer is escaped again.
        std::string out = "<";
        appendPathSegmentEscaped(out, c.in);
        EXPECT_EQ(out, "<" + std::string(c.want));
    }
}

TEST(AppendJsStringEscaped, FollowsEveryRuleOfTheStringStep) {
    const std::vector<EscapeCase> cases = {
        {"", ""},
        {"abc-123_=;:%#!?()[]{}~^|*,.@$", "abc-123_=;:%#!?()[]{}~^|*,.@$"},
        {"\\", "\\\\"},
        {"'", "\\u0027"},
        {"\"", "\\u0022"},
        {"&", "\\u0026"},
        {"+", "\\u002b"},
        {"/", "\\/"},
        {"<", "\\u003c"},
        {">", "\\u003e"},
        {"`", "\\u0060"},
        {"\t", "\\t"},
        {"\n", "\\n"},
        {"\f", "\\f"},
        {"\r", "\\r"},
        {"\0"s, "\\u0000"},
        {"\x01", "\\u0001"},
        {"\b", "\\u0008"},
        {"\v", "\\u000b"},
        {"\x1a", "\\u001a"},
        {"\x1f", "\\u001f"},
        {" ", " "},
        {"\x7f", "\x7f"},
        {"\xE2\x80\xA8", "\\u2028"},
        {"\xE2\x80\xA9", "\\u2029"},
        {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
        {"\xC3\xA9\xE2\x9C\xA8", "\xC3\xA9\xE2\x9C\xA8"},
        {"\xFF", std::string(kFffd)},
        {"</script><!--", "\\u003c\\/script\\u003e\\u003c!--"},
        {"');alert(1);//", "\\u0027);alert(1);\\/\\/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(js(c.in), "[" + c.want);
    }
}

// Running the HTML escaper over JavaScript-escaped text must change nothing, so that applying both
// does not double-escape. This holds as long as the first step leaves no &, <, >, quote, +, NUL or
// ill-formed UTF-8 behind; a character added to the HTML table needs an escape in the JavaScript
// one as well.
TEST(AppendJsStringEscaped, LeavesNothingForTheHtmlStep) {
    std::vector<std::string> inputs;
    // The count-and-character constructor makes a one-byte string even for zero, where a C string
    // would come out empty.
    for (int b = 0; b < 0x80; ++b) inputs.emplace_back(1, static_cast<char>(b));
    inputs.insert(inputs.end(), {"\xC3\xA9", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xFF", "\xE2\x82",
                                 "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"});
    for (const auto& in : inputs) {
        SCOPED_TRACE(testing::PrintToString(in));
        std::string once;
        appendJsStringEscaped(once, in);
        std::string twice;
        appendHtmlEscaped(twice, once);
        EXPECT_EQ(twice, once);
    }
}

// A template parsed and decided, ready to render.
Template ready(std::string_view text) {
    // EXPECT is used because ASSERT returns without a value and so cannot appear in a function
    // that returns a Template. The explicit check below takes its place and keeps a failed result
    // from being dereferenced.
    auto t = parseTemplate("t", text);
    EXPECT_TRUE(t) << t.error().text;
    if (!t) return {};
    // The decisions are written into the parsed tree itself; the result is used only to report a
    // failure.
    auto decided = decideEscaping(*t);
    EXPECT_TRUE(decided) << decided.error().text;
    // The template is a part of t, not a local variable of its own, so it would be copied without
    // the explicit move.
    return std::move(*t);
}

Value links() {
    auto link = [](const char* id, const char* shortUrl) {
        return Value::record({{"ID", Value::text(id)}, {"ShortURL", Value::text(shortUrl)}});
    };
    return Value::list({link("a1", "x"), link("b2", "y")});
}

TEST(RenderTemplate, WalksFieldsBranchesAndLists) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const auto data = Value::record({
        {"yes", Value::boolean(true)},
        {"no", Value::boolean(false)},
        {"name", Value::text("Ann")},
        {"empty", Value::text("")},
        {"none", Value::list({})},
        {"links", links()},
        {"words", Value::list({Value::text("a<"), Value::text("b")})},
        {"user", Value::record({{"name", Value::text("Bo")}, {"tags", links()}})},
    });
    // In a condition, false, empty text and an empty list choose the else branch, while true,
    // non-empty text, a non-empty list and a record choose the first. An else-if chain stops at
    // its first match: .no and .empty fail, .name holds, so 3 is printed. Inside a range, the dot
    // and field names refer to the element, so {{.}} over "a<" and "b" prints each text, escaped.
    const std::vector<Case> cases = {
        {"hello {{.name}}", "hello Ann"},
        {"{{.yes}}/{{.no}}", "true/false"},
        {"{{.user.name}}", "Bo"},
        {"{{if .yes}}Y{{else}}N{{end}}{{if .no}}Y{{else}}N{{end}}", "YN"},
        {"{{if .name}}Y{{end}}{{if .empty}}Y{{end}}{{if .links}}L{{end}}{{if .none}}E{{end}}"
         "{{if .user}}R{{end}}",
         "YLR"},
        {"{{if .no}}1{{else if .empty}}2{{else if .name}}3{{else}}4{{end}}", "3"},
        {"{{if .no}}1{{else if .empty}}2{{else}}4{{end}}", "4"},
        {"{{range .links}}[{{.ID}}={{.ShortURL}}]{{end}}", "[a1=x][b2=y]"},
        {"{{range .words}}({{.}}){{end}}", "(a&lt;)(b)"},
        {"{{range .none}}x{{else}}nothing{{end}}", "nothing"},
        {"{{range .links}}x{{else}}nothing{{end}}", "xx"},
        {"{{range .user.tags}}{{.ID}}{{end}}", "a1b2"},
        {"{{range .links}}{{if .ID}}{{.ShortURL}}{{end}}{{end}}", "xy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto t = ready(c.text);
        std::string out;
        auto done = renderTemplate(t, data, out);
        ASSERT_TRUE(done) << done.error().text;
        EXPECT_EQ(out, c.want);
    }
}

TEST(RenderTemplate, NestedRangesSeeTheirOwnElement) {
    // .cells is looked up in the row and .v in the cell. The middle row has no cells, so its inner
    // range writes nothing while the surrounding tr tags still appear.
    auto t = ready("{{range .rows}}<tr>{{range .cells}}<td>{{.v}}</td>{{end}}</tr>{{end}}");
    auto cell = [](const char* v) { return Value::record({{"v", Value::text(v)}}); };
    auto data =
        Value::record({{"rows", Value::list({
                                    Value::record({{"cells", Value::list({cell("1"), cell("2")})}}),
                                    Value::record({{"cells", Value::list({})}}),
                                    Value::record({{"cells", Value::list({cell("&")})}}),
                                })}});
    std::string out;
    ASSERT_TRUE(renderTemplate(t, data, out));
    EXPECT_EQ(out, "<tr><td>1</td><td>2</td></tr><tr></tr><tr><td>&amp;</td></tr>");
}

TEST(RenderTemplate, FailuresNameTheFieldAndKeepWhatWasWritten) {
    struct Case {
        std::string_view text;
        std::string_view want;
        std::string_view written;
    };
    const auto data = Value::record({
        {"name", Value::text("Ann")},
        {"links", links()},
        {"user", Value::record({{"name", Value::text("Bo")}})},
    });
    // The message says where the lookup stopped: the data at the top level, the current element
    // inside a range, or the path already followed, such as .user. A missing field in an {{if}} is
    // an error, not a false condition. In the range case, "[" and "a1" are written before
    // .OriginalURL fails, so the output ends at [a1 and the second link is not reached.
    const std::vector<Case> cases = {
        {"a{{.missing}}b", "template: t:1: no field \"missing\" in the data", "a"},
        {"a\n{{if .missing}}{{end}}", "template: t:2: no field \"missing\" in the data", "a\n"},
        {"{{range .links}}[{{.ID}}{{.OriginalURL}}]{{end}}",
         "template: t:1: no field \"OriginalURL\" in the current element", "[a1"},
        {"{{.user.age}}", "template: t:1: no field \"age\" in .user", ""},
        {"{{.name.first}}",
         "template: t:1: cannot read field \"first\": .name is a text, not a record", ""},
        {"{{range .links}}{{.ID.x}}{{end}}",
         "template: t:1: cannot read field \"x\": .ID is a text, not a record", ""},
        {"{{range .user}}{{end}}",
         "template: t:1: cannot range over .user: it is a record, not a list", ""},
        {"{{range .name}}{{end}}",
         "template: t:1: cannot range over .name: it is a text, not a list", ""},
        {"x{{.links}}", "template: t:1: cannot print .links: it is a list", "x"},
        {"x{{.}}", "template: t:1: cannot print .: it is a record", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto t = ready(c.text);
        // Text present before the call must survive a failure, just like the part rendered before
        // it.
        std::string out = "kept:";
        auto done = renderTemplate(t, data, out);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text, c.want);
        EXPECT_EQ(out, "kept:" + std::string(c.written));
    }
}

// A stream of the elements of `list`, counting the times it is read, and failing with `failure`
// after `failAfter` elements when that is given.
Value streamOf(Value list, int* reads, std::size_t failAfter = SIZE_MAX, std::string failure = {}) {
    // The closure owns its list and failure text but holds reads as a plain pointer, so the
    // counter must outlive the stream. The default of SIZE_MAX is far beyond the length of these
    // lists and means no failure. The value passed must hold a list, since asList() is
    // dereferenced directly.
    return Value::stream([list = std::move(list), reads, failAfter,
                          failure](const Value::Element& element) -> Result<void> {
        // Counts one per reading of the whole stream, not one per element.
        ++*reads;
        std::size_t made = 0;
        for (const Value& v : *list.asList()) {
            // The test comes before the element is handed over. With failAfter 1 and two links,
            // the first passes at made 0, and the second finds made at 1 and fails without being
            // delivered.
            if (made++ == failAfter) return Failure{failure};
            // A failure from the receiver stops the stream and is returned as it is, which is how
            // a rendering error inside the loop body gets out.
            if (auto done = element(v); !done) return done;
        }
        // Covers a failure due right after the last element, which the loop cannot see: with two
        // elements and failAfter 2, made reaches 2 only as the loop ends.
        if (made == failAfter) return Failure{failure};
        return {};
    });
}

TEST(RenderTemplate, RangeOverAStreamRendersEachElementAsAListWould) {
    struct Case {
        std::string_view text;
        Value list;
    };
    // Each template is rendered once from a list and once from a stream of the same elements, and
    // the list's output is the expected value. The .after field checks that lookups return to the
    // outer data once the stream is finished.
    const std::vector<Case> cases = {
        {"<ul>{{range .s}}<li>{{.ID}}={{.ShortURL}}</li>{{end}}</ul>{{.after}}", links()},
        {"{{range .s}}x{{else}}nothing{{end}}", Value::list({})},
        {"{{range .s}}x{{else}}nothing{{end}}", links()},
        {"{{range .s}}({{.}}){{end}}", Value::list({Value::text("a<"), Value::text("b")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto t = ready(c.text);
        int reads = 0;
        std::string fromList;
        ASSERT_TRUE(renderTemplate(t, Value::record({{"s", c.list}, {"after", Value::text("&")}}),
                                   fromList));
        std::string fromStream;
        auto done = renderTemplate(
            t, Value::record({{"s", streamOf(c.list, &reads)}, {"after", Value::text("&")}}),
            fromStream);
        ASSERT_TRUE(done) << done.error().text;
        EXPECT_EQ(fromStream, fromList);
        // A stream gets one reading, even when it is empty and the else branch is taken. Whether
        // there were elements must therefore be learned during that reading, not by a separate one
        // beforehand.
        EXPECT_EQ(reads, 1);
    }
}

TEST(RenderTemplate, AStreamsFailureAndAnElementsFailureEndTheRenderingAsTheyAre) {
    int reads = 0;
    std::string out;
    // The first link is rendered in full and the stream then fails in place of the second. Its
    // text arrives without the template name and line that the renderer puts on its own errors.
    auto failing = Value::record({{"s", streamOf(links(), &reads, 1, "no such table: links")}});
    auto done = renderTemplate(ready("a{{range .s}}[{{.ID}}]{{end}}b"), failing, out);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "no such table: links");
    EXPECT_EQ(out, "a[a1]");

    // Rendering appends, so the string is emptied before it is used again.
    out.clear();
    // This stream has no failure of its own; the error starts in the loop body and passes back
    // through the stream's callback unchanged.
    auto whole = Value::record({{"s", streamOf(links(), &reads)}});
    done = renderTemplate(ready("a{{range .s}}[{{.ID}}{{.Missing}}]{{end}}b"), whole, out);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "template: t:1: no field \"Missing\" in the current element");
    EXPECT_EQ(out, "a[a1");

    out.clear();
    // A stream can be ranged over but not printed, and the error names its kind as it does for
    // lists and records.
    done = renderTemplate(ready("x{{.s}}"), whole, out);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "template: t:1: cannot print .s: it is a stream");
}

TEST(RenderTemplate, FieldsOfAListElementThatIsNoRecordFail) {
    // The element has no field path of its own, so the message calls it the current element
    // instead of naming a field.
    auto t = ready("{{range .l}}{{.ID}}{{end}}");
    auto data = Value::record({{"l", Value::list({Value::text("x")})}});
    std::string out;
    auto done = renderTemplate(t, data, out);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text,
              "template: t:1: cannot read field \"ID\": the current element is a text, not a "
              "record");
}

TEST(RenderTemplate, RefusesAPrintWhoseEscapingWasNeverDecided) {
    // Calls the parser directly instead of ready, which leaves the print undecided. The field
    // exists and is printable, so the missing decision is the sole reason to fail.
    auto t = parseTemplate("t", "a{{.x}}");
    ASSERT_TRUE(t);
    std::string out;
    auto done = renderTemplate(*t, Value::record({{"x", Value::text("v")}}), out);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "template: t:1: the escaping of .x was never decided");
    // The text before the print is already written, so the check happens when the walk reaches
    // that node, not before rendering starts.
    EXPECT_EQ(out, "a");
}

}  // namespace
}  // namespace quorvo::detail

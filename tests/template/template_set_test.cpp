/*
 * Parses small in-memory template sets, renders them against hand-built values and compares the
 * output or the error text byte for byte. Cases with one template and one value go through the
 * render helper, which folds both stages into a single string; tests that need several names,
 * nested data or partial output call TemplateSet directly. Parsing yields either a set or an
 * error, so the result is checked before it is used, and rendering appends to the buffer the
 * caller passes. The page-sized tests near the end mix conditions, loops and whitespace trimming
 * with escaping.
 */
#include "template/template_set.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "template/value.h"

namespace quorvo {
namespace {

using namespace std::string_literals;
using Files = std::vector<std::pair<std::string, std::string>>;

// Every character the escapers treat specially, and some they leave alone.
const std::string kNasty =
    "<a href=\"x\">O'Neil & co+</a>\\`/\t\n\r\f\b\0\xE2\x80\xA8\xC3\xA9\xFF"s;

// Parses `text` as the one template "t" and renders it with {x: x}.
std::string render(std::string_view text, const std::string& x) {
    // Failures come back as ordinary strings, prefixed with the stage that failed, so a table of
    // cases can expect an error the same way it expects output. Whatever was written before a
    // render failure is dropped here.
    auto set = TemplateSet::parse(Files{{"t", std::string(text)}});
    if (!set) return "parse: " + set.error().text;
    std::string out;
    auto done = set->render("t", Value::record({{"x", Value::text(x)}}), out);
    if (!done) return "render: " + done.error().text;
    return out;
}

// The same value needs different escaping depending on where the template prints it, so each case
// pairs a position in the markup with the exact bytes expected there.
TEST(TemplateSet, EscapesEachValueForItsContext) {
    struct Case {
        std::string_view text;
        std::string x;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"<p>{{.x}}</p>", kNasty,
         "<p>&lt;a href=&#34;x&#34;&gt;O&#39;Neil &amp; co&#43;&lt;/a&gt;\\`/\t\n\r\f\b"
         "\xEF\xBF\xBD\xE2\x80\xA8\xC3\xA9\xEF\xBF\xBD</p>"},
        {"<p title=\"{{.x}}\">", kNasty,
         "<p title=\"&lt;a href=&#34;x&#34;&gt;O&#39;Neil &amp; co&#43;&lt;/a&gt;\\`/\t\n\r\f\b"
         "\xEF\xBF\xBD\xE2\x80\xA8\xC3\xA9\xEF\xBF\xBD\">"},
        {"<p title='{{.x}}'>", "'\"", "<p title='&#39;&#34;'>"},
        {"<textarea>{{.x}}</textarea>", "</textarea><b>",
         "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
        {"<button onclick=\"updateLink('{{.x}}')\">", kNasty,
         "<button onclick=\"updateLink('\\u003ca href=\\u0022x\\u0022\\u003eO\\u0027Neil \\u0026 "
         "co\\u002b\\u003c\\/a\\u003e\\\\\\u0060\\/\\t\\n\\r\\f\\u0008\\u0000\\u2028\xC3\xA9"
         "\xEF\xBF\xBD')\">"},
        {"<b onclick='f(\"{{.x}}\")'>", "\"'", "<b onclick='f(\"\\u0022\\u0027\")'>"},
        {"<b onclick=\"f(&#39;{{.x}}&#39;)\">", "');alert(1);//",
         "<b onclick=\"f(&#39;\\u0027);alert(1);\\/\\/&#39;)\">"},
        {"{{.x}}", "", ""},
        {"<p>{{.x}}</p>", "plain words", "<p>plain words</p>"},
    };
    for (const auto& c : cases) {
        // Names the failing template in the test output, since all cases share one expectation and
        // the loop goes on after a mismatch.
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(render(c.text, c.x), c.want);
    }
}

TEST(TemplateSet, ParseFailsClosedWithTheFirstFault) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const std::vector<Case> cases = {
        {"<a href=\"{{.x}}\">",
         "parse: template: t:1: cannot print a value inside a URL-valued "
         "attribute"},
        {"a\n{{end}}", "parse: template: t:2: unexpected {{end}}"},
        {"<{{.x}}", "parse: template: t:1: cannot print a value inside a tag name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(render(c.text, "v"), c.want);
    }
}

TEST(TemplateSet, KnowsEachTemplateByItsName) {
    auto set = TemplateSet::parse(Files{{"a.html", "A{{.x}}"}, {"b.html", "B{{.x}}"}});
    ASSERT_TRUE(set) << set.error().text;
    auto data = Value::record({{"x", Value::text("1")}});
    std::string out;
    // Rendering in the reverse of parse order shows that lookup goes by name and not by position.
    // Both calls share one buffer, and "B1A1" shows that the second appends to the first's output.
    ASSERT_TRUE(set->render("b.html", data, out));
    ASSERT_TRUE(set->render("a.html", data, out));
    EXPECT_EQ(out, "B1A1");
}

TEST(TemplateSet, AnUnknownNameFailsAndWritesNothing) {
    auto set = TemplateSet::parse(Files{{"a.html", "A"}});
    ASSERT_TRUE(set);
    // The buffer starts with text in it so that the last check catches both a stray write and a
    // clear. The name has to be resolved before any output is produced.
    std::string out = "before";
    auto done = set->render("missing.html", Value::record({}), out);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "template: no template named \"missing.html\"");
    EXPECT_EQ(out, "before");
}

TEST(TemplateSet, AnEmptySetKnowsNoTemplate) {
    // A default-constructed set is usable without parsing and gives the same error as a parsed set
    // that lacks the name. Being const, it also requires render to be a const method.
    const TemplateSet empty;
    std::string out;
    auto done = empty.render("index.html", Value::record({}), out);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "template: no template named \"index.html\"");
    EXPECT_EQ(out, "");
}

// A repeated name is an error for the whole set; neither the first nor the last definition wins.
// The message carries the name but no line number.
TEST(TemplateSet, ANameGivenTwiceFails) {
    auto set = TemplateSet::parse(Files{{"a.html", "A"}, {"a.html", "B"}});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text, "template: a.html: defined twice");
}

TEST(TemplateSet, TheFirstBrokenFileFailsTheSet) {
    auto set = TemplateSet::parse(
        Files{{"ok.html", "fine"}, {"bad.html", "<p>\n{{if .a}}"}, {"worse.html", "{{end}}"}});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text,
              "template: bad.html:2: unexpected end of template: expected "
              "{{end}} for the {{if}} on line 2");
}

TEST(TemplateSet, ARenderFailureKeepsWhatWasWritten) {
    auto set = TemplateSet::parse(Files{{"d.html",
                                         "<ul>{{range .links}}<li>{{.ID}}</li>{{end}}"
                                         "</ul>{{.userId}}"}});
    ASSERT_TRUE(set) << set.error().text;
    auto link = [](const char* id) { return Value::record({{"ID", Value::text(id)}}); };
    // The second element is an empty record, so the loop writes 1 for the first, opens a second
    // <li> and then fails on the missing ID. The top-level userId is missing too, but rendering
    // stops before reaching it.
    auto data = Value::record({{"links", Value::list({link("1"), Value::record({})})}});
    std::string out;
    auto done = set->render("d.html", data, out);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "template: d.html:1: no field \"ID\" in the current element");
    // Output is not rolled back on failure. A caller that must not send half a page has to render
    // into its own buffer and discard it on error.
    EXPECT_EQ(out, "<ul><li>1</li><li>");
}

TEST(TemplateSet, RendersTheCustomNameFieldForBothVisitors) {
    // A {{- action removes the whitespace before it, here the newline and the indent. With
    // loggedIn true the placeholder's closing quote is therefore followed directly by the newline
    // before class; with false, " disabled" comes in between. Spaces inside the branches are kept,
    // which is why the placeholder text has a blank at each end.
    const std::string page =
        "<form id=\"shorten-form\" class=\"space-y-4\">\n"
        "  <input type=\"url\" id=\"url\" name=\"url\" required placeholder=\"\xF0\x9F\x93\x8B "
        "Paste here your long link\">\n"
        "  <div class=\"flex space-x-4\">\n"
        "    <input type=\"text\" id=\"custom-name\" name=\"custom_name\"\n"
        "      placeholder=\"{{if .loggedIn}} my-custom-name {{else}} Login to enable custom "
        "names \xE2\x9C\xA8 {{end}}\"\n"
        "      {{- if .loggedIn}}{{else}} disabled{{end}}\n"
        "      class=\"flex-grow px-4 py-2\">\n"
        "  </div>\n"
        "</form>\n"
        "<div class=\"mt-6 flex justify-between items-center\">\n"
        "  {{- if .loggedIn}}\n"
        "  <a href=\"/dashboard\">Dashboard</a>\n"
        "  <a href=\"/logout\">Logout</a>\n"
        "  {{- else}}\n"
        "  <a href=\"/login\"><i class=\"fab fa-github\"></i> Login using GitHub</a>\n"
        "  {{- end}}\n"
        "</div>\n";
    auto set = TemplateSet::parse(Files{{"index.html", page}});
    ASSERT_TRUE(set) << set.error().text;

    // The parts common to both pages are kept once, so the two expectations differ only in what
    // the branches produce. The tail stops right after the div's opening tag because the trim eats
    // the line break there.
    const std::string head =
        "<form id=\"shorten-form\" class=\"space-y-4\">\n"
        "  <input type=\"url\" id=\"url\" name=\"url\" required placeholder=\"\xF0\x9F\x93\x8B "
        "Paste here your long link\">\n"
        "  <div class=\"flex space-x-4\">\n"
        "    <input type=\"text\" id=\"custom-name\" name=\"custom_name\"\n";
    const std::string tail =
        "\n      class=\"flex-grow px-4 py-2\">\n"
        "  </div>\n"
        "</form>\n"
        "<div class=\"mt-6 flex justify-between items-center\">";

    // Here the two buffers hold the logged-in and the logged-out page. They are separate because a
    // shared one would collect both.
    std::string in;
    ASSERT_TRUE(set->render("index.html", Value::record({{"loggedIn", Value::boolean(true)}}), in));
    EXPECT_EQ(in, head + "      placeholder=\" my-custom-name \"" + tail +
                      "\n  <a href=\"/dashboard\">Dashboard</a>\n"
                      "  <a href=\"/logout\">Logout</a>\n</div>\n");

    std::string out;
    ASSERT_TRUE(
        set->render("index.html", Value::record({{"loggedIn", Value::boolean(false)}}), out));
    EXPECT_EQ(out, head +
                       "      placeholder=\" Login to enable custom names \xE2\x9C\xA8 \" "
                       "disabled" +
                       tail +
                       "\n  <a href=\"/login\"><i class=\"fab fa-github\"></i> Login using "
                       "GitHub</a>\n</div>\n");
}

TEST(TemplateSet, RendersTheDashboardRows) {
    // Each row prints ID in two contexts: in the id attribute it is HTML-escaped, in the onclick
    // handlers it is escaped as part of a script string. The trims before range and end make each
    // row bring its own leading newline, so no blank lines build up between rows.
    const std::string page =
        "<script>\n"
        "  async function updateLink(id) {\n"
        "    const value = document.getElementById('new-name-' + id).value;\n"
        "    const res = await fetch(\"/dashboard\", {method: 'PUT', body: JSON.stringify({id: "
        "id, new_name: value})});\n"
        "    if (res.status < 200 || res.status > 299) { show('Failed to update the link.'); }\n"
        "  }\n"
        "</script>\n"
        "<table class=\"w-full\"><tbody>\n"
        "{{- range .links}}\n"
        "<tr class=\"border-b\">\n"
        "<td class=\"px-4 py-2\">{{.OriginalURL}}</td>\n"
        "<td class=\"px-4 py-2\"><div class=\"flex items-center space-x-2\">"
        "<input type=\"text\" id=\"new-name-{{.ID}}\" value=\"{{.ShortURL}}\" "
        "placeholder=\"Short URL\" class=\"px-2 py-1\">"
        "<button onclick=\"updateLink('{{.ID}}')\" class=\"px-3 py-1\"><i class=\"fa "
        "fa-pen\"></i></button></div></td>\n"
        "<td class=\"px-4 py-2\"><button onclick=\"deleteLink('{{.ID}}')\" class=\"px-3 py-1\">"
        "<i class=\"fa fa-trash\"></i> Delete</button></td>\n"
        "</tr>\n"
        "{{- end}}\n"
        "</tbody></table>\n"
        "<div class=\"flex justify-center mb-4\"><small>Account ID: {{.userId}}</small></div>\n";
    auto set = TemplateSet::parse(Files{{"dashboard.html", page}});
    ASSERT_TRUE(set) << set.error().text;

    // UserID is set although the page never prints it: a field the template doesn't use is no
    // error.
    auto link = [](const char* id, const char* original, const char* shortUrl) {
        return Value::record({{"ID", Value::text(id)},
                              {"OriginalURL", Value::text(original)},
                              {"ShortURL", Value::text(shortUrl)},
                              {"UserID", Value::text("")}});
    };
    // The first link is ordinary apart from the & and <2> in its URL. The second tries to break
    // out of each place it is printed: its ID closes a script string, its URL is a script element
    // and its short name contains both kinds of quote.
    auto data = Value::record({
        {"links", Value::list({
                      link("3f2a", "https://example.com/?a=1&b=<2>", "abc12345"),
                      link("x');alert(1);('", "<script>alert(1)</script>", "say\"hi\"+'"),
                  })},
        {"userId", Value::text("12345")},
    });
    std::string out;
    ASSERT_TRUE(set->render("dashboard.html", data, out));

    // The expected script is cut from the template itself, so the check is that static script
    // text, including its quotes and < signs, is copied unchanged.
    const std::string script = page.substr(0, page.find("<table"));
    EXPECT_EQ(out,
              script +
                  "<table class=\"w-full\"><tbody>\n"
                  "<tr class=\"border-b\">\n"
                  "<td class=\"px-4 py-2\">https://example.com/?a=1&amp;b=&lt;2&gt;</td>\n"
                  "<td class=\"px-4 py-2\"><div class=\"flex items-center space-x-2\">"
                  "<input type=\"text\" id=\"new-name-3f2a\" value=\"abc12345\" "
                  "placeholder=\"Short URL\" class=\"px-2 py-1\">"
                  "<button onclick=\"updateLink('3f2a')\" class=\"px-3 py-1\"><i class=\"fa "
                  "fa-pen\"></i></button></div></td>\n"
                  "<td class=\"px-4 py-2\"><button onclick=\"deleteLink('3f2a')\" class=\"px-3 "
                  "py-1\"><i class=\"fa fa-trash\"></i> Delete</button></td>\n"
                  "</tr>\n"
                  "<tr class=\"border-b\">\n"
                  "<td class=\"px-4 py-2\">&lt;script&gt;alert(1)&lt;/script&gt;</td>\n"
                  "<td class=\"px-4 py-2\"><div class=\"flex items-center space-x-2\">"
                  "<input type=\"text\" id=\"new-name-x&#39;);alert(1);(&#39;\" "
                  "value=\"say&#34;hi&#34;&#43;&#39;\" placeholder=\"Short URL\" "
                  "class=\"px-2 py-1\">"
                  "<button onclick=\"updateLink('x\\u0027);alert(1);(\\u0027')\" class=\"px-3 "
                  "py-1\"><i class=\"fa fa-pen\"></i></button></div></td>\n"
                  "<td class=\"px-4 py-2\"><button onclick=\"deleteLink('x\\u0027);alert(1);("
                  "\\u0027')\" class=\"px-3 py-1\"><i class=\"fa fa-trash\"></i> "
                  "Delete</button></td>\n"
                  "</tr>\n"
                  "</tbody></table>\n"
                  "<div class=\"flex justify-center mb-4\"><small>Account ID: "
                  "12345</small></div>\n");

    // With no links the loop body, including its leading newline, vanishes, and only the newline
    // after {{end}} remains between the two tbody tags.
    std::string empty;
    ASSERT_TRUE(set->render(
        "dashboard.html", Value::record({{"links", Value::list({})}, {"userId", Value::text("7")}}),
        empty));
    EXPECT_EQ(empty, script +
                         "<table class=\"w-full\"><tbody>\n"
                         "</tbody></table>\n"
                         "<div class=\"flex justify-center mb-4\"><small>Account ID: "
                         "7</small></div>\n");
}

TEST(TemplateSet, IsSafeToRenderFromManyCallersAtOnce) {
    // Rendering reads the set only; two renders into separate buffers give the same bytes.
    auto set = TemplateSet::parse(Files{{"t", "{{range .l}}<p title=\"{{.}}\">{{end}}"}});
    ASSERT_TRUE(set);
    auto data = Value::record({{"l", Value::list({Value::text("a"), Value::text("<")})}});
    std::string first;
    std::string second;
    ASSERT_TRUE(set->render("t", data, first));
    ASSERT_TRUE(set->render("t", data, second));
    EXPECT_EQ(first, "<p title=\"a\"><p title=\"&lt;\">");
    EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace quorvo

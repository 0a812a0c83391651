#include "template/context.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "template/parser.h"

namespace quorvo::detail {
namespace {

// H is expected for HTML text and ordinary quoted attributes, J for quoted strings in event
// handlers, and U for parts of a URL path on the same site.
constexpr Escaper H = Escaper::Html;
constexpr Escaper J = Escaper::JsStringInHtml;
constexpr Escaper U = Escaper::UrlPathSegment;

// Walks depth first, the body before the alternative, so the prints of an if or range come out in
// the order they stand in the text. Nodes of other kinds add nothing themselves, and the recursion
// ends at empty lists.
void collect(const std::vector<Node>& nodes, std::vector<Escaper>& out) {
    for (const auto& n : nodes) {
        if (n.kind == Node::Kind::Print) out.push_back(n.escaper);
        collect(n.body, out);
        collect(n.alternative, out);
    }
}

// The escapers of the template's prints in tree order, or the failure text.
struct Decided {
    std::vector<Escaper> escapers;
    std::string failure;
};

// On a failure the escapers stay empty, and on success the failure stays empty.
Decided decide(std::string_view text) {
    auto t = parseTemplate("t", text);
    // The prefix tells a template that does not even parse from one that the escaping step
    // refuses.
    if (!t) return {{}, "parse: " + t.error().text};
    // The escapers are stored in the tree itself, so collect may only run after this has
    // succeeded.
    if (auto ok = decideEscaping(*t); !ok) return {{}, ok.error().text};
    Decided d;
    collect(t->nodes, d.escapers);
    return d;
}

struct EscaperCase {
    std::string_view text;
    std::vector<Escaper> want;
};

void expectEscapers(const std::vector<EscaperCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto d = decide(c.text);
        // For an entry that expects no escapers this is the check that counts, as a refused
        // template would give an empty list too.
        EXPECT_EQ(d.failure, "");
        EXPECT_EQ(d.escapers, c.want);
    }
}

struct FailureCase {
    std::string_view text;
    std::string_view want;
};

void expectFailures(const std::vector<FailureCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // An accepted template gives an empty failure here, which matches none of the expected
        // messages, so a print that is wrongly let through shows up as a mismatch.
        EXPECT_EQ(decide(c.text).failure, c.want);
    }
}

// Text, quoted attribute values and the contents of textarea and title share one escaper, because
// character references are decoded in all of them. In "a < b" the space after "<" keeps it from
// opening a tag, so the print is still in text. A fixed href before a title must not make the
// title count as a URL.
TEST(DecideEscaping, HtmlTextAndQuotedAttributeValuesGetTheHtmlEscaper) {
    expectEscapers({
        {"{{.x}}", {H}},
        {"<p>{{.x}}</p>", {H}},
        {"<p title=\"{{.x}}\">", {H}},
        {"<p title='{{.x}}'>", {H}},
        {"<p TITLE = \"a {{.x}} b\" id=\"{{.y}}\">", {H, H}},
        {"<input type=\"text\" id=\"new-name-{{.ID}}\" value=\"{{.ShortURL}}\">", {H, H}},
        {"<a data-id=\"{{.x}}\" class=\"{{.y}}\">", {H, H}},
        {"<a href=\"/\" title=\"{{.x}}\">", {H}},
        {"<p title=\"{{.x}}\"/><br/>{{.y}}", {H, H}},
        {"<textarea>{{.x}}</textarea>{{.y}}", {H, H}},
        {"<title>{{.x}}</title>", {H}},
        {"a < b {{.x}}", {H}},
        {"<p>&amp; {{.x}}", {H}},
    });
}

// The print must be found inside a JavaScript string after the handler has been read the way a
// browser reads it: character references first, then strings, comments, divisions and regular
// expressions. A quote that belongs to a comment or a regular expression must not open a string,
// or the following quote would close it and leave the print in plain code.
TEST(DecideEscaping, QuotedStringsInEventHandlersGetTheJsStringEscaper) {
    // In the entry with two backslashes the first string closes right after them and the second
    // one holds the print. Were the second backslash taken to escape the quote, the first string
    // would run on to the next quote, and the print would stand outside. A "/" after a name, ")",
    // "++" or a number divides, so the quote after it opens a string; read as the start of a
    // regular expression, it would swallow that quote and the print.
    expectEscapers({
        {"<button onclick=\"updateLink('{{.ID}}')\">", {J}},
        {"<b onclick='f(\"{{.x}}\")'>", {J}},
        {"<b ONCLICK=\"f('{{.x}}')\">", {J}},
        {"<b onmouseover=\"f('a', '{{.x}}', \'b\')\">", {J}},
        {"<b onclick=\"f('a\\'{{.x}}')\">", {J}},       // escaped quote stays inside
        {"<b onclick=\"f('a\\\\', '{{.x}}')\">", {J}},  // escaped backslash ends nothing
        {"<b onclick=\"f(&#39;{{.x}}&#39;)\">", {J}},   // references are decoded first
        {"<b onclick=\"f(&#x27;{{.x}}&#X27;)\">", {J}},
        {"<b onclick=\"f(&quot;{{.x}}&quot;)\">", {J}},
        {"<b onclick=\"f(&apos;{{.x}}&apos;)\">", {J}},
        {"<b onclick=\"a&amp;&amp;f('{{.x}}')\">", {J}},
        {"<b onclick=\"/'/.test(a) && f('{{.x}}')\">", {J}},  // a regular expression first
        {"<b onclick=\"f(/[/']/, '{{.x}}')\">", {J}},
        {"<b onclick=\"x = a / '{{.x}}'\">", {J}},  // a division
        {"<b onclick=\"x = (a) / '{{.x}}'\">", {J}},
        {"<b onclick=\"x = a++ / '{{.x}}'\">", {J}},
        {"<b onclick=\"x = 42. / '{{.x}}'\">", {J}},
        {"<b onclick=\"/* ' */ f('{{.x}}')\">", {J}},
        {"<b onclick=\"f('{{.x}}') // '\">", {J}},
        {"<b onclick=\"a;&#10;// '&#10;f('{{.x}}')\">", {J}},  // the comment ends at the line
        {"<b onclick=\"a --> '{{.x}}'\">", {J}},  // "-->" not first on its line is code
        {"<b onclick=\"f('{{if .b}}{{.x}}{{end}}')\">", {J}},
        {"<b onclick=\"f('{{.x}}')\" title=\"{{.y}}\">{{.z}}", {J, H, H}},
    });
}

// Each entry puts its only print after the construct, so the HTML escaper proves that the
// construct was seen to end in the right place. If it were held open too long, the print would be
// refused or the template would end inside it.
TEST(DecideEscaping, FollowsRawTextCommentsAndDeclarations) {
    // "</scripty>" does not close a script, because the name must be followed by a space, "/" or
    // ">". An open quote inside a textarea, title or comment is mere text and hides no end tag.
    // "<!-->" and "<!--->" are complete comments, "--!>" closes one as well, and "<?" or "</ "
    // begins something that runs to the next ">".
    expectEscapers({
        {"<script>var s = '</p>' + \"<b>\" < 3 && a > 1;</script>{{.x}}", {H}},
        {"<script>'</scripty>'</script >{{.x}}", {H}},
        {"<SCRIPT>x</ScRiPt>{{.x}}", {H}},
        {"<script type=\"module\">a<b</script/>{{.x}}", {H}},
        {"<style>p::after { content: '<'; }</style>{{.x}}", {H}},
        {"<textarea><p title=\"</textarea>{{.x}}", {H}},
        {"<title>a <b> c</title>{{.x}}", {H}},
        {"<!-- <p title=\" -->{{.x}}", {H}},
        {"<!-- a -- b --!>{{.x}}", {H}},
        {"<!-->{{.x}}", {H}},
        {"<!--->{{.x}}", {H}},
        {"<!-- {{if .b}}a{{end}} -->{{.x}}", {H}},
        {"<!DOCTYPE html>{{.x}}", {H}},
        {"<?xml version=\"1.0\"?>{{.x}}", {H}},
        {"</ x>{{.x}}", {H}},
        {"</>{{.x}}", {H}},
    });
}

// Conditions and loops may stand between or inside attributes as long as whatever follows reads
// the same after each branch. With "disabled" in one branch and nothing in the other, the space or
// ">" that follows ends the name in both cases.
TEST(DecideEscaping, ControlActionsMayStandInsideTags) {
    // The entry that expects an empty list has no print and only shows that differently quoted
    // values in two branches are accepted. In the range over " b" the leading space starts a new
    // attribute each round, so repeating it joins no names. In the last entry both "a" and "(b)"
    // end an operand, so the "/" after them is a division either way.
    expectEscapers({
        // the choices of the custom-name field, between the attributes of one tag
        {"<input type=\"text\" id=\"custom-name\" name=\"custom_name\" placeholder=\"{{if "
         ".loggedIn}} my-custom-name {{else}} Login to enable custom names \xE2\x9C\xA8 "
         "{{end}}\" {{if .loggedIn}}{{else}}disabled{{end}} class=\"flex-grow\">{{.x}}",
         {H}},
        {"<input {{if .b}}disabled{{end}} value=\"{{.x}}\">", {H}},
        {"<input {{if .b}}disabled {{end}}value=\"{{.x}}\">", {H}},
        {"<a{{if .b}} href=\"/\"{{end}}>{{.x}}", {H}},
        {"<a {{if .b}}title=\"{{.x}}\"{{else}}id=\"{{.y}}\"{{end}}>", {H, H}},
        {"<p title=\"{{if .b}}{{.x}}{{else}}{{.y}}{{end}}\">", {H, H}},
        {"<p title={{if .b}}\"a\"{{else}}'b'{{end}}>", {}},
        {"<a {{range .l}} b{{end}}>{{.x}}", {H}},
        {"{{range .l}}<b onclick=\"f('{{.x}}')\">{{.y}}</b>{{else}}{{.z}}{{end}}", {J, H, H}},
        {"{{range .l}}{{range .m}}<p title=\"{{.x}}\">{{end}}{{end}}", {H}},
        {"<b onclick=\"{{if .b}}a{{else}}(b){{end}} / '{{.x}}'\">", {J}},
    });
}

// Each message names the place of the print, so the table also fixes which context wins where
// several could apply. An unquoted onclick, for example, is reported as an unquoted value and not
// as JavaScript.
TEST(DecideEscaping, RefusesPrintsWhereNoEscapingIsSafe) {
    // The URL entries include names such as data-src, thumbnailurl and xmlns:x, which must be
    // refused like href. In a title element, "</ti" followed by a print is a tag name, since the
    // value could complete the end tag. After a lone backslash the first printed character would
    // become part of an escape. In "/[/]'" the slash inside the brackets does not end the regular
    // expression, so the quote opens no string. "-->" starts a comment only where nothing but
    // spaces and comments precede it on its line.
    expectFailures({
        {"<{{.x}}>", "template: t:1: cannot print a value inside a tag name"},
        {"<a{{.x}}>", "template: t:1: cannot print a value inside a tag name"},
        {"</{{.x}}>", "template: t:1: cannot print a value inside a tag name"},
        {"<a {{.x}}>", "template: t:1: cannot print a value inside an attribute name"},
        {"<a b{{.x}}>", "template: t:1: cannot print a value inside an attribute name"},
        {"<a title=\"x\" {{.x}}>", "template: t:1: cannot print a value inside an attribute name"},
        {"<a title={{.x}}>", "template: t:1: cannot print a value as an unquoted attribute value"},
        {"<a title=x{{.x}}>",
         "template: t:1: cannot print a value inside an unquoted attribute "
         "value"},
        {"<a href=\"{{.x}}\">",
         "template: t:1: cannot print a value inside a URL-valued "
         "attribute"},
        {"<a href='/{{.x}}'>",
         "template: t:1: cannot print a value inside a URL-valued "
         "attribute"},
        {"<a HREF=\"{{.x}}\">",
         "template: t:1: cannot print a value inside a URL-valued "
         "attribute"},
        {"<img src=\"{{.x}}\">",
         "template: t:1: cannot print a value inside a URL-valued "
         "attribute"},
        {"<form action=\"{{.x}}\">",
         "template: t:1: cannot print a value inside a URL-valued "
         "attribute"},
        {"<button formaction=\"{{.x}}\">",
         "template: t:1: cannot print a value inside a "
         "URL-valued attribute"},
        {"<object data=\"{{.x}}\">",
         "template: t:1: cannot print a value inside a URL-valued "
         "attribute"},
        {"<video poster=\"{{.x}}\">",
         "template: t:1: cannot print a value inside a URL-valued "
         "attribute"},
        {"<img srcset=\"{{.x}}\">",
         "template: t:1: cannot print a value inside a URL-valued "
         "attribute"},
        {"<a xlink:href=\"{{.x}}\">",
         "template: t:1: cannot print a value inside a URL-valued "
         "attribute"},
        {"<a xmlns:x=\"{{.x}}\">",
         "template: t:1: cannot print a value inside a URL-valued "
         "attribute"},
        {"<img data-src=\"{{.x}}\">",
         "template: t:1: cannot print a value inside a URL-valued "
         "attribute"},
        {"<a thumbnailurl=\"{{.x}}\">",
         "template: t:1: cannot print a value inside a URL-valued "
         "attribute"},
        {"<p style=\"{{.x}}\">", "template: t:1: cannot print a value inside a style attribute"},
        {"<p style=\"color: red; {{.x}}\">",
         "template: t:1: cannot print a value inside a style "
         "attribute"},
        {"<iframe srcdoc=\"{{.x}}\">",
         "template: t:1: cannot print a value inside a srcdoc "
         "attribute"},
        {"<script>{{.x}}</script>",
         "template: t:1: cannot print a value inside a <script> "
         "element"},
        {"<script>var a = '{{.x}}';</script>",
         "template: t:1: cannot print a value inside a "
         "<script> element"},
        {"<script>a</scr{{.x}}", "template: t:1: cannot print a value inside a <script> element"},
        {"<style>{{.x}}</style>", "template: t:1: cannot print a value inside a <style> element"},
        {"<xmp>{{.x}}</xmp>", "template: t:1: cannot print a value inside a raw-text element"},
        {"<iframe>{{.x}}</iframe>",
         "template: t:1: cannot print a value inside a raw-text "
         "element"},
        {"<plaintext>{{.x}}", "template: t:1: cannot print a value inside a raw-text element"},
        {"<title>a</ti{{.x}}", "template: t:1: cannot print a value inside a tag name"},
        {"<!-- {{.x}} -->", "template: t:1: cannot print a value inside an HTML comment"},
        {"<!--{{.x}}-->", "template: t:1: cannot print a value inside an HTML comment"},
        {"<!-- a --{{.x}}>", "template: t:1: cannot print a value inside an HTML comment"},
        {"<!DOCTYPE {{.x}}>", "template: t:1: cannot print a value inside an HTML comment"},
        {"<!{{.x}}", "template: t:1: cannot print a value inside an HTML comment"},
        {"<b onclick=\"{{.x}}\">",
         "template: t:1: cannot print a value in JavaScript outside a "
         "quoted string"},
        {"<b onclick=\"f({{.x}})\">",
         "template: t:1: cannot print a value in JavaScript outside "
         "a quoted string"},
        {"<b onclick=\"f('a'){{.x}}\">",
         "template: t:1: cannot print a value in JavaScript "
         "outside a quoted string"},
        {"<b onclick=\"f('a', {{.x}})\">",
         "template: t:1: cannot print a value in JavaScript "
         "outside a quoted string"},
        {"<b onclick=\"f(&#39;a&#39;{{.x}})\">",
         "template: t:1: cannot print a value in "
         "JavaScript outside a quoted string"},
        {"<b onclick=\"f('\\{{.x}}')\">",
         "template: t:1: cannot print a value right after a "
         "backslash in a JavaScript string"},
        {"<b onclick=\"f(/{{.x}}/)\">",
         "template: t:1: cannot print a value in JavaScript outside "
         "a quoted string"},  // "/" may yet start a comment
        {"<b onclick=\"f(/a{{.x}}/)\">",
         "template: t:1: cannot print a value inside a JavaScript "
         "regular expression"},
        {"<b onclick=\"return /'{{.x}}/\">",
         "template: t:1: cannot print a value inside a "
         "JavaScript regular expression"},
        {"<b onclick=\"a + /'{{.x}}/\">",
         "template: t:1: cannot print a value inside a "
         "JavaScript regular expression"},
        {"<b onclick=\"f(/[/]'{{.x}}/)\">",
         "template: t:1: cannot print a value inside a "
         "JavaScript regular expression"},
        {"<b onclick=\"// '{{.x}}'\">",
         "template: t:1: cannot print a value inside a JavaScript "
         "comment"},
        {"<b onclick=\"/* '{{.x}}' */\">",
         "template: t:1: cannot print a value inside a "
         "JavaScript comment"},
        {"<b onclick=\"a <!-- '{{.x}}'\">",
         "template: t:1: cannot print a value inside a "
         "JavaScript comment"},
        {"<b onclick=\"--> '{{.x}}'\">",
         "template: t:1: cannot print a value inside a "
         "JavaScript comment"},
        {"<b onclick=\"a;&#10;  /* */ --> '{{.x}}'\">",
         "template: t:1: cannot print a value "
         "inside a JavaScript comment"},
        {"<b onclick=f('{{.x}}')>",
         "template: t:1: cannot print a value inside an unquoted "
         "attribute value"},
    });
}

// A name or reference has to be complete before an action, even one whose branches are empty,
// because its two halves join in the output: "scr" and "ipt" become a script element whose text
// follows other rules.
TEST(DecideEscaping, RefusesActionsThatSplitNamesOrReferences) {
    // "retu" and "rn" join to "return", after which "/x/" is a regular expression and not two
    // divisions. "&#3" and "9;" join to a quote that would open a string, so what the print after
    // it needs depends on the join. A split is also refused right after "&" and between "&apos"
    // and its ";".
    expectFailures({
        {"<scr{{if .b}}{{end}}ipt>", "template: t:1: a tag name cannot be split by an action"},
        {"<a{{if .b}}{{end}}=b>", "template: t:1: a tag name cannot be split by an action"},
        {"<a hr{{if .b}}{{end}}ef=\"{{.x}}\">",
         "template: t:1: an attribute name cannot be split by an action"},
        {"<a {{range .l}}b{{end}}>",  // a second round would make "bb"
         "template: t:1: an attribute name cannot be split by an action"},
        {"<b onclick=\"retu{{if .b}}{{end}}rn /x/\">",
         "template: t:1: a JavaScript name cannot be split by an action"},
        {"<b onclick=\"f(&#3{{if .b}}{{end}}9;{{.x}})\">",
         "template: t:1: a character reference in an event handler cannot be split by an action"},
        {"<b onclick=\"f(&{{if .b}}{{end}}#39;{{.x}})\">",
         "template: t:1: a character reference in an event handler cannot be split by an action"},
        {"<b onclick=\"f(&apos{{if .b}}{{end}};{{.x}})\">",
         "template: t:1: a character reference in an event handler cannot be split by an action"},
    });
}

// These templates contain no misplaced print as such; they are refused because the context after
// some point cannot be told or is not supported.
TEST(DecideEscaping, RefusesWhatItCannotFollow) {
    expectFailures({
        {"<input {{if .b}}disabled{{end}}=\"x\">",
         "template: t:1: \"=\" after branches that end on different attribute names"},
        {"<b onclick=\"{{if .b}}a{{else}}({{end}}/x/\">",
         "template: t:1: \"/\" after branches that disagree on whether it divides or starts a "
         "regular expression"},
        {"<b onclick=\"f(`{{.x}}`)\">",
         "template: t:1: template literals (`) in event handlers are not supported"},
        {"<b onclick=\"f('&hellip;{{.x}}')\">",
         "template: t:1: unsupported character reference \"&hellip;\" in an event handler: "
         "write it as a numeric reference"},
        {"<script>\n<!-- x</script>",
         "template: t:2: \"<!--\" inside a <script> element is not supported: where the element "
         "ends could not be told"},
        {"<svg><a href=x></a></svg>",
         "template: t:1: inline <svg> is not supported: its content follows other rules"},
        {"<MATH>",
         "template: t:1: inline <math> is not supported: its content follows other "
         "rules"},
    });
}

// What follows an if or a range is read in one context only, so all ways through it must arrive at
// the same one. A range body must also end where it began, since the next round starts where the
// last one stopped.
TEST(DecideEscaping, BranchesMustEndInTheSameContext) {
    // The reported line is that of the action, as in the second entry, where it stands after a
    // newline. An else-if is reported with its own condition: the comment opens when .b holds, so
    // the message names .b and not .a. The onclick entry shows that the context also covers the
    // position in the JavaScript: one branch opens a string, the other stays at the start of the
    // code, where "/" would begin a regular expression.
    expectFailures({
        {"<p title=\"{{if .b}}\"{{end}}>",
         "template: t:1: the branches of this {{if}} end in different contexts: a tag when .b "
         "holds, a double-quoted attribute value when it does not"},
        {"\n{{if .b}}<p title=\"x{{else}}<p>{{end}}\">",
         "template: t:2: the branches of this {{if}} end in different contexts: a double-quoted "
         "attribute value when .b holds, HTML text when it does not"},
        {"{{if .b}}<script>{{else}}<b>{{end}}</script>",
         "template: t:1: the branches of this {{if}} end in different contexts: the text of a "
         "<script> element when .b holds, HTML text when it does not"},
        {"{{if .a}}{{else if .b}}<!--{{end}}-->",
         "template: t:1: the branches of this {{if}} end in different contexts: an HTML comment "
         "when .b holds, HTML text when it does not"},
        {"<b onclick=\"{{if .b}}'{{end}}'\">",
         "template: t:1: the branches of this {{if}} end in different contexts: a single-quoted "
         "JavaScript string in a double-quoted event-handler attribute value when .b holds, "
         "JavaScript code where / starts a regular expression in a double-quoted event-handler "
         "attribute value when it does not"},
        {"{{range .l}}<p title=\"{{end}}\">",
         "template: t:1: this {{range}} body ends in a different context than it begins: a "
         "double-quoted attribute value instead of HTML text"},
        {"{{range .l}}<b>{{else}}<p title=\"{{end}}\">",
         "template: t:1: the {{else}} of this {{range}} ends in a different context than its "
         "body: a double-quoted attribute value instead of HTML text"},
    });
}

// A drawing of simple shapes and text is followed like HTML, so its prints get the HTML escaper in
// text, title and desc as well as in attributes. After "</svg>" normal text goes on, which the
// print of .z in the first entry checks.
TEST(DecideEscaping, InlineSvgDrawingsAreFollowedAsHtml) {
    expectEscapers({
        {"<svg role=\"img\" aria-label=\"{{.x}}\"><title>{{.y}}</title></svg>{{.z}}", {H, H, H}},
        {"<SVG><g><title>{{.x}}</title><rect x=\"{{.y}}\" height=\"4\"/></g></SVG>", {H, H}},
        {"<svg>{{range .b}}<rect y=\"{{.y}}\"></rect>{{end}}</svg>", {H}},
        {"<svg><text>{{.x}}<tspan>{{.y}}</tspan></text><desc>{{.z}}</desc></svg>", {H, H, H}},
    });
    constexpr std::string_view kRefused =
        "template: t:1: inline <svg> is not supported: its content follows other rules";
    // One element outside the supported kind refuses the whole drawing, with or without a print in
    // it. The set element is among them because it can change an attribute such as href while the
    // page is shown. In the CDATA entry, ending the section at the first ">" would put the print
    // into the quoted value of x, while a browser sees it in an onclick handler.
    expectFailures({
        {"<svg><script>{{.x}}</script></svg>", kRefused},
        {"<svg><style></style></svg>", kRefused},
        {"<svg><foreignObject><p>x</p></foreignObject></svg>", kRefused},
        {"<svg><set attributeName=\"href\" to=\"x\"/></svg>", kRefused},
        {"<svg><use href=\"#a\"/></svg>", kRefused},
        {"<svg><svg></svg></svg>", kRefused},
        {"<svg><p></p></svg>", kRefused},
        // A CDATA section ends at "]]>" inside <svg>, not at the first ">".
        {"<svg><![CDATA[><g x=\"]]><g onclick='{{.x}}'>\"></g></svg>", kRefused},
        {"<svg><rect>",
         "template: t:1: the template ends inside an inline <svg> drawing; it must "
         "end in HTML text"},
    });
}

// The escaper for path segments applies only when the fixed text already settles that the address
// stays on this site, which takes "/", at least one more character that is not a slash, and a
// further "/" as in "/qr/". Later prints in the same path get it too, while a title beside it
// keeps the HTML escaper.
TEST(DecideEscaping, PathsOfThisSiteTakeAPrintedSegmentPastTheirFirst) {
    expectEscapers({
        {"<a href=\"/qr/{{.x}}\">", {U}},
        {"<a href='/a/b{{.x}}/c/{{.y}}?q=1' title=\"{{.z}}\">", {U, U, H}},
        {"<img src=\"/static/{{.x}}\">{{.y}}", {U, H}},
    });
    constexpr std::string_view kRefused =
        "template: t:1: cannot print a value inside a URL-valued attribute";
    expectFailures({
        {"<a href=\"/{{.x}}\">", kRefused},
        {"<a href=\"//host/{{.x}}\">", kRefused},
        {"<a href=\"/\\host/{{.x}}\">", kRefused},
        // Each of these is read as "//host" by a browser.
        {"<a href=\"/&#47;host/{{.x}}\">", kRefused},
        {"<a href=\"/&sol;host/{{.x}}\">", kRefused},
        {"<a href=\"/\t/host/{{.x}}\">", kRefused},
        {"<a href=\"/\r/host/{{.x}}\">", kRefused},
        {"<a href=\"/\n/host/{{.x}}\">",
         "template: t:2: cannot print a value inside a URL-valued attribute"},
        {"<a href=\"https://host/{{.x}}\">", kRefused},
        {"<a href=\"qr/{{.x}}\">", kRefused},
        {"<a href=/qr/{{.x}}>",
         "template: t:1: cannot print a value inside an unquoted attribute "
         "value"},
    });
}

TEST(DecideEscaping, TheTemplateMustEndInHtmlText) {
    expectFailures({
        {"<p title=\"x",
         "template: t:1: the template ends inside a double-quoted attribute "
         "value; it must end in HTML text"},
        {"a\n<p", "template: t:2: the template ends inside a tag; it must end in HTML text"},
        {"<script>x",
         "template: t:1: the template ends inside the text of a <script> element; "
         "it must end in HTML text"},
        {"<!-- x\n\n",
         "template: t:3: the template ends inside an HTML comment; it must end in "
         "HTML text"},
    });
}

TEST(DecideEscaping, FailuresGiveTheLineOfTheFault) {
    expectFailures({
        {"<p>\n<a\nhref=\"{{.x}}\">",
         "template: t:3: cannot print a value inside a URL-valued "
         "attribute"},
        {"<p>\n\n<b onclick=\"f(\n`)\">",
         "template: t:4: template literals (`) in event "
         "handlers are not supported"},
    });
}

// Sixty ranges are nested inside one tag, each adding an attribute b. If every level had its body
// walked twice to see whether its context is stable, the innermost one would be walked 2^60 times,
// so this test ends only when the work does not double with depth.
TEST(DecideEscaping, DeeplyNestedRangesSettle) {
    std::string text = "<a ";
    for (int i = 0; i < 60; ++i) text += "{{range .l}} b";
    // Closes as many ranges as were opened, so that the ">" after them ends the tag and the print
    // stands in HTML text.
    for (int i = 0; i < 60; ++i) text += "{{end}}";
    text += ">{{.x}}";
    auto d = decide(text);
    EXPECT_EQ(d.failure, "");
    EXPECT_EQ(d.escapers, std::vector<Escaper>{H});
}

}  // namespace
}  // namespace quorvo::detail

/*
 * Pins how a tree of in-memory files is served: listings, redirects, content types and byte
 * ranges. A test builds a StaticTree from path-and-bytes entries and a root name, makes a Request
 * with get(), and compares what serveStatic() returns. Headers are often compared as a whole list,
 * so an extra, missing or reordered header fails too. Several tests share the tree of fakeTree(),
 * while those about names or tree building make their own, and the last one uses the compiled-in
 * files.
 */
#include "static_mount.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quorvo {
namespace {

// Each byte of a.svg is the hex digit of its own offset, so a slice shows where it was cut: bytes
// 10-15 read "abcdef". The last two entries lie outside the root and must stay unreachable;
// staticx shares the root's letters but not the slash after them.
constexpr EmbeddedFile kFiles[] = {
    {"static/img/a.svg", "0123456789abcdef"},
    {"static/img/b.txt", "hello"},
    {"static/x y.txt", "spaced"},
    {"staticx/hidden.txt", "not below the mount"},
    {"templates/index.html", "<html>"},
};

const StaticTree& fakeTree() {
    // Built on first use and then shared, which works because the tests only read it; kFiles lives
    // as long as the program, so the bytes stay valid.
    static const StaticTree tree(kFiles, "static");
    return tree;
}

// A request as the front hands it over: the target split into the decoded path
// and the raw query.
Request get(std::string_view target, Headers headers = {}, std::string method = "GET") {
    // Nothing is decoded here, so a test writes a space in its target as it stands, not as %20.
    Request req;
    req.method = std::move(method);
    req.target = target;
    size_t q = target.find('?');
    // Without a question mark q is npos, and the substring is the whole target.
    req.path = target.substr(0, q);
    if (q != std::string_view::npos) {
        // An empty query and no query both leave rawQuery empty; hasQuery tells them apart, which
        // is why "/static/img?" redirects to "img/?" and "/static/img" to "img/".
        req.hasQuery = true;
        req.rawQuery = target.substr(q + 1);
    }
    req.headers = std::move(headers);
    return req;
}

Request withRange(std::string_view range) {
    return get("/static/img/a.svg", {{"Range", std::string(range)}});
}

// The headers of a full 200 answer for a.svg, in the order they are expected. Tests in which a
// Range or a condition has to be ignored compare with this same list.
const Headers kSvgWhole = {
    {"Content-Type", "image/svg+xml"},
    {"Accept-Ranges", "bytes"},
    {"Content-Length", "16"},
};

// ---------------------------------------------------------------------------
// Names, redirects and listings

TEST(StaticMount, AnswersPathsByTheMountsRules) {
    struct Case {
        const char* target;
        int status;
        Headers headers;
        const char* body;
    };
    // Only direct children of the root are listed, with a slash after directories. The string must
    // outlive kCases, which keeps pointers from c_str() into it.
    const std::string listing =
        "<pre>\n<a href=\"img/\">img/</a>\n<a href=\"x%20y.txt\">x y.txt</a>\n</pre>\n";
    // The mount's root gives a listing, but a directory below it gives 404 once the slash is
    // there, although the name without the slash redirects to it. The Location is relative: "img/"
    // resolved against /static/img is /static/img/. Paths with doubled slashes or dot segments are
    // not tidied up, so they give 404 even where tidying would lead to a.svg. "/static" without
    // its slash is not redirected.
    const Case kCases[] = {
        {"/static/", 200, {{"Content-Type", "text/html; charset=utf-8"}}, listing.c_str()},
        {"/static/?x=1", 200, {{"Content-Type", "text/html; charset=utf-8"}}, listing.c_str()},
        {"/static/img", 301, {{"Location", "img/"}}, ""},
        {"/static/img?x=1", 301, {{"Location", "img/?x=1"}}, ""},
        {"/static/img?", 301, {{"Location", "img/?"}}, ""},
        {"/static/img/", 404, {}, ""},
        {"/static/img/a.svg", 200, kSvgWhole, "0123456789abcdef"},
        {"/static/img/a.svg?v=2", 200, kSvgWhole, "0123456789abcdef"},
        {"/static/img/a.svg/", 404, {}, ""},
        {"/static//img/a.svg", 404, {}, ""},
        {"/static/img//a.svg", 404, {}, ""},
        {"/static/./img/a.svg", 404, {}, ""},
        {"/static/img/./a.svg", 404, {}, ""},
        {"/static/img/../img/a.svg", 404, {}, ""},
        {"/static/../templates/index.html", 404, {}, ""},
        {"/static/..", 404, {}, ""},
        {"/static/nope", 404, {}, ""},
        {"/static/img/nope.svg", 404, {}, ""},
        {"/static/IMG/a.svg", 404, {}, ""},
        {"/static/x y.txt",
         200,
         {{"Content-Type", "text/plain; charset=utf-8"},
          {"Accept-Ranges", "bytes"},
          {"Content-Length", "6"}},
         "spaced"},
        {"/staticx/hidden.txt", 404, {}, ""},
        {"/static", 404, {}, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.target);
        Answer answer = serveStatic(fakeTree(), get(c.target));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.headers, c.headers);
        EXPECT_EQ(answer.body, c.body);
    }
}

// The body is compared as well: serveStatic leaves it in place for HEAD, so a caller must not
// count on it being dropped here. The Range header makes the a.svg case compare two partial
// answers.
TEST(StaticMount, HeadAnswersWithTheSameStatusHeadersAndBodyAsGet) {
    const char* kTargets[] = {"/static/", "/static/img", "/static/nope", "/static/img/a.svg"};
    for (const char* target : kTargets) {
        SCOPED_TRACE(target);
        Answer viaGet = serveStatic(fakeTree(), get(target, {{"Range", "bytes=0-3"}}));
        Answer viaHead = serveStatic(fakeTree(), get(target, {{"Range", "bytes=0-3"}}, "HEAD"));
        EXPECT_EQ(viaHead.status, viaGet.status);
        EXPECT_EQ(viaHead.headers, viaGet.headers);
        EXPECT_EQ(viaHead.body, viaGet.body);
    }
}

TEST(StaticMount, ListingEscapesNamesForTheHrefAndForTheText) {
    struct Case {
        const char* path;
        const char* line;
    };
    // The href is percent-encoded first and then HTML-escaped, while the text is only
    // HTML-escaped. So a double quote is %22 in the href but &#34; in the text, and an ampersand,
    // which the percent-encoding leaves alone, becomes &amp; in both. The colon is encoded because
    // a relative link starting "c:" would be read as having a URL scheme. The two bytes of the
    // accented letter are encoded one by one.
    constexpr Case kCases[] = {
        {"static/plain.txt", "<a href=\"plain.txt\">plain.txt</a>"},
        {"static/x y.txt", "<a href=\"x%20y.txt\">x y.txt</a>"},
        {"static/a?b#c%d", "<a href=\"a%3Fb%23c%25d\">a?b#c%d</a>"},
        {"static/a&b", "<a href=\"a&amp;b\">a&amp;b</a>"},
        {"static/<i>\"q\"", "<a href=\"%3Ci%3E%22q%22\">&lt;i&gt;&#34;q&#34;</a>"},
        {"static/it's", "<a href=\"it&#39;s\">it&#39;s</a>"},
        {"static/c:d", "<a href=\"c%3Ad\">c:d</a>"},
        {"static/caf\xc3\xa9", "<a href=\"caf%C3%A9\">caf\xc3\xa9</a>"},
        {"static/a b/inner.txt", "<a href=\"a%20b/\">a b/</a>"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        // One file per tree, so the listing holds exactly the line under test.
        const EmbeddedFile files[] = {{c.path, "x"}};
        StaticTree tree(files, "static");
        Answer answer = serveStatic(tree, get("/static/"));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, std::string("<pre>\n") + c.line + "\n</pre>\n");
    }
}

// Capitals come before the underscore, that before small letters, and bytes above ASCII last. The
// directory a takes its place among the files rather than being put first.
TEST(StaticMount, ListingIsInByteOrderOfNames) {
    const EmbeddedFile files[] = {
        {"static/b", "x"}, {"static/B", "x"},        {"static/a/z.txt", "x"},
        {"static/_", "x"}, {"static/\xc3\xa9", "x"},
    };
    StaticTree tree(files, "static");
    EXPECT_EQ(serveStatic(tree, get("/static/")).body,
              "<pre>\n"
              "<a href=\"B\">B</a>\n"
              "<a href=\"_\">_</a>\n"
              "<a href=\"a/\">a/</a>\n"
              "<a href=\"b\">b</a>\n"
              "<a href=\"%C3%A9\">\xc3\xa9</a>\n"
              "</pre>\n");
}

// The root directory exists even when no file implies it, so the answer is an empty listing and
// not a 404.
TEST(StaticMount, EmptyMountListsNothing) {
    StaticTree tree({}, "static");
    Answer answer = serveStatic(tree, get("/static/"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "<pre>\n</pre>\n");
}

// The page is sent as an ordinary file, so unlike a listing it carries Accept-Ranges and a
// Content-Length, here 9. The second entry would appear in the body if the listing were still
// made.
TEST(StaticMount, IndexPageOfTheMountIsServedInsteadOfTheListing) {
    const EmbeddedFile files[] = {{"static/index.html", "<p>hi</p>"}, {"static/img/a.svg", "x"}};
    StaticTree tree(files, "static");
    Answer answer = serveStatic(tree, get("/static/"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers, (Headers{{"Content-Type", "text/html; charset=utf-8"},
                                       {"Accept-Ranges", "bytes"},
                                       {"Content-Length", "9"}}));
    EXPECT_EQ(answer.body, "<p>hi</p>");
}

TEST(StaticMount, RedirectEscapesWhatALocationMayNotHold) {
    const EmbeddedFile files[] = {{"static/a b/c.txt", "x"}};
    StaticTree tree(files, "static");
    Request req = get("/static/a b");
    // The query is set directly, with raw bytes that are not valid in a header URL. The redirect
    // must escape the space and both bytes of the accented letter, yet keep the = as it is.
    req.hasQuery = true;
    req.rawQuery = "q=\xc3\xa9 x";
    Answer answer = serveStatic(tree, req);
    EXPECT_EQ(answer.status, 301);
    EXPECT_EQ(answer.headers, (Headers{{"Location", "a%20b/?q=%C3%A9%20x"}}));
    EXPECT_EQ(answer.body, "");
}

// ---------------------------------------------------------------------------
// The tree

TEST(StaticTree, TakesOnlyCleanPathsBelowTheRoot) {
    // Each entry but the two named static/ok.txt breaks one rule: a dot segment, a doubled or
    // trailing slash, or a path that does not start with "static/". Such entries are dropped, not
    // normalized, which is why the root ends up with a single child. Of the two equal paths the
    // first one wins.
    const EmbeddedFile files[] = {
        {"static/ok.txt", "ok"},      {"static/../up.txt", "x"},   {"static//double.txt", "x"},
        {"static/./dot.txt", "x"},    {"static/trail/", "x"},      {"staticfoo.txt", "x"},
        {"other/static/in.txt", "x"}, {"static/ok.txt", "second"},
    };
    StaticTree tree(files, "static");
    // findDirectory returns null for an unknown path, so this has to stop the test before the
    // result is dereferenced. Lookups take paths relative to the root, and "" is the root itself.
    ASSERT_NE(tree.findDirectory(""), nullptr);
    ASSERT_EQ(tree.findDirectory("")->size(), 1u);
    EXPECT_EQ(tree.findDirectory("")->front().name, "ok.txt");
    EXPECT_FALSE(tree.findDirectory("")->front().isDirectory);
    EXPECT_EQ(tree.findFile("ok.txt"), std::optional<std::string_view>("ok"));
    EXPECT_EQ(tree.findFile("up.txt"), std::nullopt);
    EXPECT_EQ(tree.findDirectory("trail"), nullptr);
}

// The plain file comes first in the input, and the directory implied by the later entry still
// replaces it. The name is then listed once, with its slash, and can no longer be found as a file.
TEST(StaticTree, ANameThatIsBothFileAndDirectoryIsADirectory) {
    const EmbeddedFile files[] = {{"static/img", "file"}, {"static/img/a.svg", "x"}};
    StaticTree tree(files, "static");
    EXPECT_EQ(tree.findFile("img"), std::nullopt);
    ASSERT_NE(tree.findDirectory("img"), nullptr);
    EXPECT_EQ(serveStatic(tree, get("/static/")).body,
              "<pre>\n<a href=\"img/\">img/</a>\n</pre>\n");
}

// Entries name only files, so a and a/b exist just because c.txt lies below them.
TEST(StaticTree, ImpliesNestedDirectories) {
    const EmbeddedFile files[] = {{"static/a/b/c.txt", "x"}};
    StaticTree tree(files, "static");
    ASSERT_NE(tree.findDirectory("a"), nullptr);
    ASSERT_NE(tree.findDirectory("a/b"), nullptr);
    EXPECT_EQ(tree.findDirectory("a")->front().name, "b");
    EXPECT_TRUE(tree.findDirectory("a")->front().isDirectory);
    // Only the last segment goes into the Location, since a browser resolves it against
    // /static/a/.
    EXPECT_EQ(serveStatic(tree, get("/static/a/b")).headers, (Headers{{"Location", "b/"}}));
    EXPECT_EQ(serveStatic(tree, get("/static/a/b/c.txt")).body, "x");
}

// ---------------------------------------------------------------------------
// Files

TEST(StaticMount, ContentTypeFollowsTheExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    // Letter case is ignored, and only what follows the last dot of the file name counts. A dot in
    // a directory name has no effect, so d.svg/f has no extension and gets the fallback type.
    constexpr Case kCases[] = {
        {"static/f.svg", "image/svg+xml"},
        {"static/f.SVG", "image/svg+xml"},
        {"static/f.html", "text/html; charset=utf-8"},
        {"static/f.css", "text/css; charset=utf-8"},
        {"static/f.js", "text/javascript; charset=utf-8"},
        {"static/f.png", "image/png"},
        {"static/f.ico", "image/vnd.microsoft.icon"},
        {"static/f.txt", "text/plain; charset=utf-8"},
        {"static/f.tar.gz", "application/octet-stream"},
        {"static/f", "application/octet-stream"},
        {"static/d.svg/f", "application/octet-stream"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        const EmbeddedFile files[] = {{c.path, "x"}};
        StaticTree tree(files, "static");
        // The case paths already begin with "static/", so one leading slash makes them request
        // targets.
        Answer answer = serveStatic(tree, get("/" + std::string(c.path)));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Content-Type"), c.type);
    }
}

TEST(StaticMount, FilesCarryNoValidatorsAndIgnoreConditions) {
    // Conditions that could otherwise lead to 304 or 412 are here, with dates on both sides of the
    // present. None may change the answer: it stays a full 200, with neither a date nor an ETag to
    // compare against.
    const Headers kConditions[] = {
        {{"If-Modified-Since", "Sun, 06 Nov 2094 08:49:37 GMT"}},
        {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
        {{"If-None-Match", "*"}},
        {{"If-None-Match", "\"abc\""}},
        {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
    };
    for (const auto& conditions : kConditions) {
        SCOPED_TRACE(conditions.front().first + ": " + conditions.front().second);
        Answer answer = serveStatic(fakeTree(), get("/static/img/a.svg", conditions));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.headers, kSvgWhole);
        EXPECT_EQ(answer.header("Last-Modified"), "");
        EXPECT_EQ(answer.header("ETag"), "");
        EXPECT_EQ(answer.body, "0123456789abcdef");
    }
}

// ---------------------------------------------------------------------------
// Byte ranges

TEST(StaticMount, RangesSelectSlicesOfTheFile) {
    struct Case {
        const char* range;
        int status;
        const char* contentRange;
        const char* body;
    };
    // Ends past the file are cut to its last byte, even when the number is too big for 64 bits. A
    // suffix counts from the end: -3 starts at 16 - 3 = 13, and -100 takes the whole file, still
    // as a 206. The unit may be in capitals, and empty list items are skipped. When dropping
    // unsatisfiable ranges leaves just one, the answer is a plain slice, not multipart.
    constexpr Case kCases[] = {
        {"bytes=0-9", 206, "bytes 0-9/16", "0123456789"},
        {"bytes=5-", 206, "bytes 5-15/16", "56789abcdef"},
        {"bytes=-3", 206, "bytes 13-15/16", "def"},
        {"bytes=-16", 206, "bytes 0-15/16", "0123456789abcdef"},
        {"bytes=-100", 206, "bytes 0-15/16", "0123456789abcdef"},
        {"bytes=10-100", 206, "bytes 10-15/16", "abcdef"},
        {"bytes=15-15", 206, "bytes 15-15/16", "f"},
        {"bytes=0-0", 206, "bytes 0-0/16", "0"},
        {"bytes=0-99999999999999999999999", 206, "bytes 0-15/16", "0123456789abcdef"},
        {"BYTES=1-2", 206, "bytes 1-2/16", "12"},
        {"bytes= 1-2 ", 206, "bytes 1-2/16", "12"},
        {"bytes=1-2, 99-", 206, "bytes 1-2/16", "12"},
        {"bytes=,1-2,", 206, "bytes 1-2/16", "12"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.range);
        Answer answer = serveStatic(fakeTree(), withRange(c.range));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.headers, (Headers{{"Content-Type", "image/svg+xml"},
                                           {"Accept-Ranges", "bytes"},
                                           {"Content-Range", c.contentRange},
                                           {"Content-Length", std::to_string(strlen(c.body))}}));
        EXPECT_EQ(answer.body, c.body);
    }
}

TEST(StaticMount, UnsatisfiableRangesAnswer416WithTheSize) {
    // These are well formed but select no byte: the last offset is 15, and -0 asks for the final
    // zero bytes. The long number is 2 to the power 64; if it wrapped to 0, the whole file would
    // be served instead of an error.
    const char* kRanges[] = {"bytes=16-", "bytes=99-",          "bytes=16-20",
                             "bytes=-0",  "bytes=99-,-0,16-16", "bytes=18446744073709551616-"};
    for (const char* range : kRanges) {
        SCOPED_TRACE(range);
        Answer answer = serveStatic(fakeTree(), withRange(range));
        EXPECT_EQ(answer.status, 416);
        // The type and the length of 36 describe the error text, not the image; the file's size
        // appears only after the slash in Content-Range.
        EXPECT_EQ(answer.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                           {"Accept-Ranges", "bytes"},
                                           {"Content-Range", "bytes */16"},
                                           {"Content-Length", "36"}}));
        EXPECT_EQ(answer.body, "416 requested range not satisfiable\n");
    }
}

// Builds one-byte ranges that cycle through the 16 offsets of a.svg: a count of 3 gives
// "bytes=0-0,1-1,2-2", and the 17th range is 0-0 again.
std::string manyRanges(size_t count) {
    std::string range = "bytes=";
    for (size_t i = 0; i < count; ++i)
        range += (i ? "," : "") + std::to_string(i % 16) + "-" + std::to_string(i % 16);
    return range;
}

TEST(StaticMount, IgnoredRangesServeTheWholeFile) {
    struct Case {
        std::string name;
        Headers headers;
    };
    // A malformed Range is ignored as a whole, even if only one item is bad, and so is a repeated
    // Range field. With If-Range present the range is dropped whatever the value, wherever the
    // field stands and however its name is capitalized. Well-formed lists are ignored when they
    // add up to more than the file: 0-9 and 5-15 ask for 10 + 11 = 21 bytes of 16, and two
    // suffixes of 10 ask for 20.
    const Case kCases[] = {
        {"no unit", {{"Range", "0-9"}}},
        {"other unit", {{"Range", "items=0-1"}}},
        {"no ranges", {{"Range", "bytes="}}},
        {"only commas", {{"Range", "bytes=,,"}}},
        {"empty value", {{"Range", ""}}},
        {"last before first", {{"Range", "bytes=5-4"}}},
        {"no dash", {{"Range", "bytes=5"}}},
        {"lone dash", {{"Range", "bytes=-"}}},
        {"letters", {{"Range", "bytes=a-b"}}},
        {"signed", {{"Range", "bytes=+1-2"}}},
        {"space inside", {{"Range", "bytes=1 -2"}}},
        {"space before =", {{"Range", "bytes =1-2"}}},
        {"one bad range among good", {{"Range", "bytes=0-1,x,4-5"}}},
        {"suffix with last", {{"Range", "bytes=-1-2"}}},
        {"two Range fields", {{"Range", "bytes=0-1"}, {"Range", "bytes=2-3"}}},
        {"If-Range with a date",
         {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}},
        {"If-Range with an etag", {{"If-Range", "\"abc\""}, {"Range", "bytes=0-1"}}},
        {"If-Range empty", {{"Range", "bytes=0-1"}, {"if-range", ""}}},
        {"overlap past the size", {{"Range", "bytes=0-9,5-15"}}},
        {"repeated whole file", {{"Range", "bytes=0-,0-"}}},
        {"suffixes past the size", {{"Range", "bytes=-10,-10"}}},
        {"2,000 tiny ranges", {{"Range", manyRanges(2000)}}},
        {"101 ranges", {{"Range", manyRanges(101)}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Answer answer = serveStatic(fakeTree(), get("/static/img/a.svg", c.headers));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.headers, kSvgWhole);
        EXPECT_EQ(answer.body, "0123456789abcdef");
    }
}

// No byte exists at offset 0, yet the answer is 200 and not the 416 that a start past the end gets
// on a file with content.
TEST(StaticMount, RangeOnAnEmptyFileServesTheEmptyFile) {
    const EmbeddedFile files[] = {{"static/empty.txt", ""}};
    StaticTree tree(files, "static");
    Answer answer = serveStatic(tree, get("/static/empty.txt", {{"Range", "bytes=0-"}}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Length"), "0");
    EXPECT_EQ(answer.body, "");
}

// The boundary of a multipart/byteranges answer, checked to be 30 hex digits.
std::string boundaryOf(const Answer& answer) {
    constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
    std::string_view type = answer.header("Content-Type");
    EXPECT_TRUE(type.starts_with(kPrefix)) << type;
    // EXPECT_TRUE records a failure but carries on, and ASSERT cannot be used in a function that
    // returns a value, so this return keeps substr from running past a shorter header.
    if (!type.starts_with(kPrefix)) return {};
    std::string boundary(type.substr(kPrefix.size()));
    EXPECT_EQ(boundary.size(), 30u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
    return boundary;
}

TEST(StaticMount, SeveralRangesAnswerAMultipartBody) {
    Answer answer = serveStatic(fakeTree(), withRange("bytes=0-1,4-5"));
    EXPECT_EQ(answer.status, 206);
    std::string b = boundaryOf(answer);
    // The boundary differs from what a test could write down, so it is taken from the answer
    // first. Each part opens with its delimiter line, names its own range and type, has an empty
    // line before the bytes and a line break after them. The closing delimiter ends in two more
    // dashes.
    std::string want = "--" + b +
                       "\r\nContent-Range: bytes 0-1/16\r\nContent-Type: image/svg+xml\r\n\r\n"
                       "01\r\n"
                       "--" +
                       b +
                       "\r\nContent-Range: bytes 4-5/16\r\nContent-Type: image/svg+xml\r\n\r\n"
                       "45\r\n"
                       "--" +
                       b + "--\r\n";
    EXPECT_EQ(answer.body, want);
    // The outer headers hold no Content-Range, as each part has its own, and the length counts
    // delimiters and part headers too.
    EXPECT_EQ(answer.headers, (Headers{{"Content-Type", "multipart/byteranges; boundary=" + b},
                                       {"Accept-Ranges", "bytes"},
                                       {"Content-Length", std::to_string(want.size())}}));
}

TEST(StaticMount, MultipartKeepsTheRequestedOrderAndDropsUnsatisfiableRanges) {
    // In a 16-byte file -2 means 14-15, and 99- selects nothing and is dropped without an error.
    // The parts follow the request, so 14-15 comes before 0-0 and is not sorted behind it.
    Answer answer = serveStatic(fakeTree(), withRange("bytes=-2, 99-,0-0"));
    EXPECT_EQ(answer.status, 206);
    std::string b = boundaryOf(answer);
    EXPECT_EQ(answer.body, "--" + b +
                               "\r\nContent-Range: bytes 14-15/16\r\nContent-Type: "
                               "image/svg+xml\r\n\r\nef\r\n"
                               "--" +
                               b +
                               "\r\nContent-Range: bytes 0-0/16\r\nContent-Type: "
                               "image/svg+xml\r\n\r\n0\r\n"
                               "--" +
                               b + "--\r\n");
}

TEST(StaticMount, RangesThatExactlyCoverTheFileStillGiveMultipart) {
    // 0-7 and 8-15 add up to exactly 16 bytes. Only a sum above the file size falls back to the
    // whole file, so this pair sits right at the limit.
    Answer answer = serveStatic(fakeTree(), withRange("bytes=0-7,8-"));
    EXPECT_EQ(answer.status, 206);
    // Called for its checks alone; the boundary itself is not needed.
    boundaryOf(answer);
}

TEST(StaticMount, AHundredRangesAreStillServed) {
    // With 200 bytes, a hundred one-byte ranges stay well below the file size, so the sum of the
    // ranges cannot be what decides the answer.
    static const std::string kBytes(200, 'z');
    const EmbeddedFile bigFiles[] = {{"static/big.bin", kBytes}};
    StaticTree tree(bigFiles, "static");
    std::string range = "bytes=0-0";
    // Takes every second byte, up to offset 198, so no two ranges touch or overlap.
    for (int i = 1; i < 100; ++i)
        range += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    Answer answer = serveStatic(tree, get("/static/big.bin", {{"Range", range}}));
    EXPECT_EQ(answer.status, 206);
    std::string b = boundaryOf(answer);
    size_t parts = 0;
    // The line break in the search text keeps the closing delimiter, which goes on with two
    // dashes, out of the count.
    for (size_t at = answer.body.find("--" + b + "\r\n"); at != std::string::npos;
         at = answer.body.find("--" + b + "\r\n", at + 1))
        ++parts;
    EXPECT_EQ(parts, 100u);
}

// ---------------------------------------------------------------------------
// The compiled-in tree

TEST(StaticMount, ServesTheCompiledInImages) {
    StaticTree tree(embeddedFiles(), "static");

    Answer listing = serveStatic(tree, get("/static/"));
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.body, "<pre>\n<a href=\"img/\">img/</a>\n</pre>\n");

    for (const char* name : {"img/logo.svg", "img/hero.svg"}) {
        SCOPED_TRACE(name);
        std::string_view bytes;
        // Takes the expected bytes straight from the compiled-in list, without going through the
        // tree under test. If the name is not there, bytes stays empty and the assertion below
        // ends the test.
        for (const auto& file : embeddedFiles())
            if (file.path == "static/" + std::string(name)) bytes = file.bytes;
        ASSERT_FALSE(bytes.empty());
        Answer answer = serveStatic(tree, get("/static/" + std::string(name)));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.headers, (Headers{{"Content-Type", "image/svg+xml"},
                                           {"Accept-Ranges", "bytes"},
                                           {"Content-Length", std::to_string(bytes.size())}}));
        EXPECT_EQ(answer.body, bytes);
    }

    // The exact bytes are not fixed here, only their number: offsets 0 to 9 are ten bytes, so the
    // logo must be at least that long.
    Answer ranged = serveStatic(tree, get("/static/img/logo.svg", {{"Range", "bytes=0-9"}}));
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body.size(), 10u);

    // The redirect, the 404 for a lower directory and the refusal of dot segments must hold for
    // the real files as for the made-up ones.
    EXPECT_EQ(serveStatic(tree, get("/static/img")).headers, (Headers{{"Location", "img/"}}));
    EXPECT_EQ(serveStatic(tree, get("/static/img/")).status, 404);
    EXPECT_EQ(serveStatic(tree, get("/static/img/../img/logo.svg")).status, 404);
    EXPECT_EQ(serveStatic(tree, get("/static/templates/index.html")).status, 404);
}

}  // namespace
}  // namespace quorvo

/*
 * Takes QR codes from the bare text up to the HTTP answer: first the image, then the handler that
 * looks up a stored name and encodes its short link, then the route that leads to that handler.
 * Images are judged by reading them back with rsvg-convert and zbarimg, so both programs must be
 * installed where the tests run. The handler tests call the handler directly and fill in what the
 * router would have set; the last test checks that the router does set it.
 */
#include "qr.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>

#include "platform/qrcode.h"
#include "redirect.h"
#include "support/test_app.h"

namespace quorvo {
namespace {

using test::formPost;
using test::getRequest;
using test::TestApp;

// What a QR reader finds in an SVG image: rendered to PNG with rsvg-convert, read with zbarimg.
std::string decodeSvg(const test::TempDir& dir, const std::string& svg) {
    dir.write("code.svg", svg);
    // The && stops zbarimg when rendering fails; otherwise it could read the PNG left by an
    // earlier call in the same directory.
    const std::string command = "rsvg-convert -o " + dir.file("code.png") + " " +
                                dir.file("code.svg") + " && zbarimg --quiet --raw " +
                                dir.file("code.png") + " 2>/dev/null";
    std::string out;
    // If the pipe cannot be opened or a program is missing, the result stays empty and the
    // caller's comparison fails.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    // zbarimg ends its output with a line feed that is not part of the code.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

Request qrRequest(const std::string& name, std::string host = "go.example:8080") {
    Request req = getRequest("/qr/" + name);
    // Leaves exactly one Host header, since the short link inside the code is built from it.
    std::erase_if(req.headers, [](const auto& h) { return equalsIgnoreCase(h.first, "Host"); });
    req.headers.emplace_back("Host", std::move(host));
    req.pathTail = name;
    return req;
}

TEST(QrCode, SvgDecodesBackToTheText) {
    test::TempDir dir;
    // The second text has 322 bytes, which needs a much larger symbol than the first.
    for (std::string text : {std::string("https://go.example/abc12345"),
                             std::string("http://127.0.0.1:8080/") + std::string(300, 'x')}) {
        SCOPED_TRACE(text.substr(0, 40));
        auto svg = qrCodeSvg(text);
        ASSERT_TRUE(svg) << svg.error().text;
        EXPECT_TRUE(svg->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 "));
        EXPECT_EQ(decodeSvg(dir, *svg), text);
    }
    // Lower-case letters take a byte each, and the largest QR symbol holds 2953 bytes.
    auto tooLong = qrCodeSvg(std::string(5000, 'x'));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().text, "text does not fit in a QR code");
}

TEST(QrCode, StoredNameAnswersTheCodeOfItsCompleteShortLink) {
    TestApp app;
    ASSERT_EQ(
        app->shortenURL(formPost("url=https%3A%2F%2Fexample.com%2Fa&custom_name=my%20link")).status,
        200);
    Answer answer = app->qrCode(qrRequest("my link"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), "image/svg+xml");
    EXPECT_EQ(answer.header("Cache-Control"), "public, max-age=300");
    const std::string tag(answer.header("ETag"));
    EXPECT_TRUE(std::regex_match(tag, std::regex("\"[0-9a-f]{32}\""))) << tag;
    // The name was stored with a plain space, so the link has to escape it again.
    EXPECT_EQ(decodeSvg(app.dir(), answer.body), "http://go.example:8080/my%20link");

    // Asked again with its tag: 304, no body; another host is another code.
    Request again = qrRequest("my link");
    again.headers.emplace_back("If-None-Match", tag);
    Answer cached = app->qrCode(again);
    EXPECT_EQ(cached.status, 304);
    EXPECT_EQ(cached.body, "");
    EXPECT_EQ(cached.header("ETag"), tag);
    EXPECT_NE(app->qrCode(qrRequest("my link", "other.example")).header("ETag"), tag);
}

TEST(QrCode, NameNotStoredAnswersNotFound) {
    TestApp app;
    for (const char* name : {"nothing", "a/b", ""}) {
        SCOPED_TRACE(name);
        Answer answer = app->qrCode(qrRequest(name));
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(answer.body, kShortUrlNotFound);
    }
}

TEST(QrCode, RouteTakesEveryPathBelowQrAndNothingElse) {
    TestApp app;
    app->SetupRoutes();
    struct Case {
        const char* target;
        const char* tail;  // nullptr: another route
    };
    // An escaped slash and a plain one give the same tail, and an empty tail does not match the
    // route.
    const Case kCases[] = {
        {"/qr/abc", "abc"}, {"/qr/a%2Fb", "a/b"}, {"/qr/a/b", "a/b"},
        {"/qr/", nullptr},  {"/qr", nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.target);
        Request req;
        req.method = "GET";
        req.target = c.target;
        req.headers.emplace_back("Host", "x");
        // Dispatching only hands back the job; it is not run here, so no link has to be stored.
        Dispatch dispatched = app->Router.dispatch(req);
        if (c.tail) {
            EXPECT_EQ(req.pathTail, c.tail);
            EXPECT_TRUE(dispatched.job) << "the lookup runs on the blocking pool";
        } else {
            EXPECT_EQ(req.pathTail, "");
        }
    }
}

}  // namespace
}  // namespace quorvo

/*
 * Checks the text that is logged for each request and the two filters that produce it. The first
 * half tests the pure formatters, from latency, client address and quoting up to whole records and
 * reports, with fixed times and exact strings. The second half runs the request log and the
 * recovery against pipes in place of standard output and standard error, alone, then installed on
 * a router, then from many threads at once. There the clock is real, so times are matched by
 * pattern or replaced before comparing. A pipe must have a reader at work whenever more may be
 * written than it can hold.
 */
#include "request_log.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

namespace quorvo {
namespace {

using std::chrono::nanoseconds;

// The form a time takes inside a record, with a dash between date and time; a fixed value makes
// whole records comparable.
constexpr const char* kTime = "2026/12/21 - 09:15:38";

// Both ends of a pipe, to stand in for standard output or standard error.
class Pipe {
public:
    Pipe() {
        int fds[2];
        // Thrown before either descriptor is stored; since construction failed, the destructor
        // does not run.
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        read_ = fds[0];
        write_ = fds[1];
    }
    ~Pipe() {
        // Does nothing when a test has already closed the writing end.
        closeWriter();
        ::close(read_);
    }
    // A copy would own the same two descriptors and close them a second time.
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int fd() const { return write_; }
    void closeWriter() {
        // The -1 makes a second call harmless. Closing the old number again could hit a descriptor
        // that was opened in the meantime and was given the same number.
        if (write_ >= 0) ::close(write_);
        write_ = -1;
    }
    // Everything written until the writing end is closed.
    std::string readAll() {
        std::string out;
        char buffer[65536];
        // read blocks while the pipe is empty and a writer is open. It returns 0 once the writing
        // end is closed and everything has been read, so without closeWriter this loop would not
        // end. An error ends it too, with what was read so far.
        for (;;) {
            ssize_t n = ::read(read_, buffer, sizeof buffer);
            if (n <= 0) return out;
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    // Closes the writing end and reads what was written (at most the pipe's
    // capacity may be pending, as nobody reads meanwhile).
    std::string drain() {
        // Has to come first, or readAll would wait for an end that never comes. Afterwards fd()
        // gives -1, so a pipe can be drained only once its writers are finished.
        closeWriter();
        return readAll();
    }

private:
    int read_ = -1;
    int write_ = -1;
};

Request makeRequest(std::string method, std::string path, std::string rawQuery = "",
                    Headers headers = {}, std::string peer = "127.0.0.1") {
    Request req;
    req.method = std::move(method);
    req.path = path;
    // Path and query are joined before rawQuery is moved away below: "/abc" and "q=1" give
    // "/abc?q=1". An empty query adds no question mark and leaves hasQuery false, so a request for
    // "/x?" has to be adjusted by hand.
    req.target = rawQuery.empty() ? path : path + "?" + rawQuery;
    req.hasQuery = !rawQuery.empty();
    req.rawQuery = std::move(rawQuery);
    req.headers = std::move(headers);
    req.peerAddress = std::move(peer);
    return req;
}

Answer answerWith(int status, std::string body = "") {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

// A report of the recovery, with the time parts matched by pattern.
std::regex recoveryReportPattern(const std::string& failureText) {
    // The text becomes part of the pattern as it stands: special characters in it act as such, and
    // groups in it are numbered before the one for the listing entries. The optional blank lets
    // one-digit entry numbers line up with two-digit ones.
    return std::regex(
        "\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[Recovery\\] "
        "\\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d panic recovered:\n" +
        failureText + "\n( ?\\d+# [^\n]*\n)+\x1b\\[0m\n");
}

// ---------------------------------------------------------------------------
// Latency

TEST(FormatLatency, UsesTheLargestFittingUnit) {
    struct Case {
        int64_t ns;
        const char* want;
    };
    // Below one minute there is a single unit with a fraction, whose trailing zeros are dropped:
    // 1'500 ns gives 1.5µs and 1'000'000 ns gives 1ms. From one minute on, the units are combined
    // and the fraction is cut, not rounded: 3'723.9 s is 1h2m3s. Hours are the largest unit, so
    // 90'000 s stays 25h0m0s. A negative duration is written like its positive counterpart with a
    // minus sign in front.
    constexpr Case kCases[] = {
        {0, "0s"},
        {1, "1ns"},
        {999, "999ns"},
        {1'000, "1\u00b5s"},
        {1'500, "1.5\u00b5s"},
        {1'234, "1.234\u00b5s"},
        {999'999, "999.999\u00b5s"},
        {1'000'000, "1ms"},
        {1'234'567, "1.234567ms"},
        {12'345'678, "12.345678ms"},
        {999'999'999, "999.999999ms"},
        {1'000'000'000, "1s"},
        {1'500'000'000, "1.5s"},
        {1'234'567'891, "1.234567891s"},
        {59'999'999'999, "59.999999999s"},
        {60'000'000'000, "1m0s"},
        {62'500'000'000, "1m2s"},  // above one minute: whole seconds
        {3'600'000'000'000, "1h0m0s"},
        {3'723'900'000'000, "1h2m3s"},
        {90'000'000'000'000, "25h0m0s"},
        {-1'500, "-1.5\u00b5s"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(formatLatency(nanoseconds(c.ns)), c.want);
    }
}

// ---------------------------------------------------------------------------
// Client address

TEST(ClientAddress, TakesTheFirstUsableSource) {
    struct Case {
        const char* name;
        Headers headers;
        const char* peer;
        const char* want;
    };
    const Case kCases[] = {
        {"peer alone", {}, "192.0.2.7", "192.0.2.7"},
        {"IPv6 peer", {}, "2001:db8::1", "2001:db8::1"},
        {"forwarded, two valid",
         {{"X-Forwarded-For", "203.0.113.5, 10.0.0.1"}},
         "192.0.2.7",
         "203.0.113.5"},
        {"forwarded, blanks",
         {{"X-Forwarded-For", "  203.0.113.5 ,\t10.0.0.1 "}},
         "192.0.2.7",
         "203.0.113.5"},
        {"forwarded, one invalid",
         {{"X-Forwarded-For", "203.0.113.5, unknown"}},
         "192.0.2.7",
         "192.0.2.7"},
        {"forwarded, empty entry", {{"X-Forwarded-For", "203.0.113.5,"}}, "192.0.2.7", "192.0.2.7"},
        {"forwarded, IPv6",
         {{"X-Forwarded-For", "2001:db8::5, ::ffff:10.0.0.1"}},
         "192.0.2.7",
         "2001:db8::5"},
        {"forwarded, leading zero", {{"X-Forwarded-For", "010.0.0.1"}}, "192.0.2.7", "192.0.2.7"},
        {"forwarded, zone", {{"X-Forwarded-For", "fe80::1%eth0"}}, "192.0.2.7", "192.0.2.7"},
        {"forwarded, port", {{"X-Forwarded-For", "203.0.113.5:80"}}, "192.0.2.7", "192.0.2.7"},
        {"real IP", {{"X-Real-IP", "198.51.100.9"}}, "192.0.2.7", "198.51.100.9"},
        {"forwarded invalid, real IP valid",
         {{"X-Forwarded-For", "nope"}, {"x-real-ip", " 198.51.100.9 "}},
         "192.0.2.7",
         "198.51.100.9"},
        {"forwarded before real IP",
         {{"X-Real-IP", "198.51.100.9"}, {"X-Forwarded-For", "203.0.113.5"}},
         "192.0.2.7",
         "203.0.113.5"},
        {"both invalid", {{"X-Forwarded-For", ""}, {"X-Real-IP", "x"}}, "192.0.2.7", "192.0.2.7"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loggedClientAddress(makeRequest("GET", "/", "", c.headers, c.peer)), c.want);
    }
}

TEST(IsIpAddress, AcceptsOnlyWholeAddresses) {
    EXPECT_TRUE(isIpAddress("127.0.0.1"));
    EXPECT_TRUE(isIpAddress("::1"));
    EXPECT_TRUE(isIpAddress("::ffff:1.2.3.4"));
    EXPECT_FALSE(isIpAddress(""));
    EXPECT_FALSE(isIpAddress("1.2.3"));
    EXPECT_FALSE(isIpAddress("256.1.1.1"));
    EXPECT_FALSE(isIpAddress(" 1.2.3.4"));
    EXPECT_FALSE(isIpAddress(std::string_view("1.2.3.4\0x", 9)));
    // Longer than an address can be in text form; it must be refused, not cut to fit a buffer.
    EXPECT_FALSE(isIpAddress(std::string(100, '1')));
}

// ---------------------------------------------------------------------------
// Quoting

TEST(QuotePath, EscapesWhatIsNotPrintable) {
    struct Case {
        // A view rather than a C string, because one of the texts begins with a NUL.
        std::string_view text;
        const char* want;
    };
    const Case kCases[] = {
        {"/", R"("/")"},
        {"/a b", R"("/a b")"},
        {"/a\nb", R"("/a\nb")"},
        {"\"\\", R"("\"\\")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string_view("\0\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
        {"\x7f", R"("\x7f")"},
        {"\xff\xfe", R"("\xff\xfe")"},
        {"\xc3", R"("\xc3")"},                  // cut short
        {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
        {"\xe2\x82x", R"("\xe2\x82x")"},
        {"\xc2\x85", R"("\u0085")"},              // C1 control
        {"\xc2\xa0", R"("\u00a0")"},              // no-break space
        {"\xc2\xad", R"("\u00ad")"},              // soft hyphen (a format character)
        {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
        {"\xef\xbf\xbe", R"("\ufffe")"},          // noncharacter
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
        {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
        {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},
        {"\xe2\x82\xac", "\"\xe2\x82\xac\""},          // euro sign
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // replacement character, written as is
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
    };
    for (const auto& c : kCases) {
        // Traces the expected form, since the raw text may hold control characters or broken UTF-8
        // that would garble a failure message.
        SCOPED_TRACE(c.want);
        EXPECT_EQ(quotePath(c.text), c.want);
    }
}

// ---------------------------------------------------------------------------
// The target of a record

TEST(LoggedTarget, IsThePathAndTheRawQuery) {
    EXPECT_EQ(loggedTarget(makeRequest("GET", "/")), "/");
    EXPECT_EQ(loggedTarget(makeRequest("GET", "/a b", "x=%20y&z")), "/a b?x=%20y&z");
    // A question mark with nothing behind it: hasQuery is set while rawQuery stays empty, and the
    // logged target leaves the question mark out.
    Request emptyQuery = makeRequest("GET", "/x");
    emptyQuery.target = "/x?";
    emptyQuery.hasQuery = true;
    EXPECT_EQ(loggedTarget(emptyQuery), "/x");
}

TEST(LoggedTarget, MasksTheSecretsOfTheCallback) {
    struct Case {
        const char* method;
        const char* path;
        const char* query;
        const char* want;
    };
    // Only GET on exactly /callback is masked. A parameter's name is decoded before it is
    // compared, so co%64e counts as code, yet it is printed as it came. The value, from the first
    // equals sign to the next ampersand, becomes a single asterisk that does not give away its
    // length: "code=a=b&" turns into "code=*&". An empty value is masked too, while a name without
    // an equals sign has nothing to mask. Names must match in full and in case, and a broken
    // escape such as %zz just fails to match.
    constexpr Case kCases[] = {
        {"GET", "/callback", "code=abc&state=xyz", "/callback?code=*&state=*"},
        {"GET", "/callback", "code=abc&x=1&state=s", "/callback?code=*&x=1&state=*"},
        {"GET", "/callback", "state=", "/callback?state=*"},
        {"GET", "/callback", "code", "/callback?code"},
        {"GET", "/callback", "x=1&&code=a=b&", "/callback?x=1&&code=*&"},
        {"GET", "/callback", "co%64e=abc&st%61te=s", "/callback?co%64e=*&st%61te=*"},
        {"GET", "/callback", "codex=1&xcode=2&Code=3", "/callback?codex=1&xcode=2&Code=3"},
        {"GET", "/callback", "%zz=1&code=2", "/callback?%zz=1&code=*"},
        {"GET", "/callbackx", "code=abc&state=xyz", "/callbackx?code=abc&state=xyz"},
        {"GET", "/callback/", "code=abc", "/callback/?code=abc"},
        {"POST", "/callback", "code=abc&state=xyz", "/callback?code=abc&state=xyz"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
        EXPECT_EQ(loggedTarget(makeRequest(c.method, c.path, c.query)), c.want);
    }
}

// ---------------------------------------------------------------------------
// Records

TEST(FormatRecord, WithoutColoursHoldsNoEscapeCharacters) {
    std::string record =
        formatRecord(kTime, 200, nanoseconds(1'234'567), makeRequest("GET", "/"), {}, false);
    // Latency is right-aligned in 13 columns and the address in 15; the method is left-aligned in
    // 7, followed by two blanks.
    EXPECT_EQ(record,
              "[QRV] 2026/12/21 - 09:15:38 | 200 |    1.234567ms |       127.0.0.1 | GET      "
              "\"/\"\n");
    EXPECT_EQ(record.find('\x1b'), std::string::npos);
}

TEST(FormatRecord, LaysOutEachColumn) {
    struct Case {
        const char* name;
        int status;
        int64_t ns;
        Request req;
        const char* want;
    };
    // Padding counts characters, not bytes: "150.25µs" has eight characters in nine bytes and
    // still gets five blanks of padding. A value wider than its column is printed whole and shifts
    // the rest of the line, as the long IPv6 address and PROPFIND show. The line feed in a path
    // comes out as backslash and n, so it cannot start a new line in the log.
    const Case kCases[] = {
        {"not found", 404, 150'250, makeRequest("GET", "/nope/deeper"),
         "[QRV] 2026/12/21 - 09:15:38 | 404 |      150.25\u00b5s |       127.0.0.1 | GET      "
         "\"/nope/deeper\"\n"},
        {"query", 302, 12'345, makeRequest("GET", "/abc", "q=1&r=%41"),
         "[QRV] 2026/12/21 - 09:15:38 | 302 |      12.345\u00b5s |       127.0.0.1 | GET      "
         "\"/abc?q=1&r=%41\"\n"},
        {"escaped line feed", 404, 999, makeRequest("GET", "/a\nb"),
         "[QRV] 2026/12/21 - 09:15:38 | 404 |         999ns |       127.0.0.1 | GET      "
         "\"/a\\nb\"\n"},
        {"forwarded", 200, 1'000'000,
         makeRequest("POST", "/", "", {{"X-Forwarded-For", "203.0.113.5, 10.0.0.1"}}),
         "[QRV] 2026/12/21 - 09:15:38 | 200 |           1ms |     203.0.113.5 | POST     "
         "\"/\"\n"},
        {"forwarded, one invalid", 200, 1'000'000,
         makeRequest("POST", "/", "", {{"X-Forwarded-For", "203.0.113.5, bogus"}}),
         "[QRV] 2026/12/21 - 09:15:38 | 200 |           1ms |       127.0.0.1 | POST     "
         "\"/\"\n"},
        {"real IP", 200, 1'000'000, makeRequest("PUT", "/dashboard", "", {{"X-Real-IP", "::1"}}),
         "[QRV] 2026/12/21 - 09:15:38 | 200 |           1ms |             ::1 | PUT      "
         "\"/dashboard\"\n"},
        {"long IPv6 peer, not cut", 500, 2'000'000'000,
         makeRequest("DELETE", "/dashboard", "", {}, "2001:db8:1234:5678:9abc:def0:1234:5678"),
         "[QRV] 2026/12/21 - 09:15:38 | 500 |            2s | "
         "2001:db8:1234:5678:9abc:def0:1234:5678 | DELETE   \"/dashboard\"\n"},
        {"long method, not cut", 404, 61'000'000'000, makeRequest("PROPFIND", "/"),
         "[QRV] 2026/12/21 - 09:15:38 | 404 |          1m1s |       127.0.0.1 | PROPFIND  "
         "\"/\"\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatRecord(kTime, c.status, nanoseconds(c.ns), c.req, {}, false), c.want);
    }
}

TEST(FormatRecord, PrintsTheFailuresNumberedAfterTheLine) {
    std::vector<std::string> failures = {"template: index.html: boom", "write: broken pipe"};
    // Adds f3 to f10, making ten failures, so that the numbering is seen both padded, as in #01,
    // and with two digits of its own, as in #10.
    for (int k = 3; k <= 10; ++k) failures.push_back("f" + std::to_string(k));
    std::string record =
        formatRecord(kTime, 200, nanoseconds(5), makeRequest("GET", "/"), failures, false);
    EXPECT_EQ(record,
              "[QRV] 2026/12/21 - 09:15:38 | 200 |           5ns |       127.0.0.1 | GET      "
              "\"/\"\n"
              "Error #01: template: index.html: boom\n"
              "Error #02: write: broken pipe\n"
              "Error #03: f3\nError #04: f4\nError #05: f5\nError #06: f6\nError #07: f7\n"
              "Error #08: f8\nError #09: f9\nError #10: f10\n");
}

TEST(FormatRecord, WithColoursMarksStatusAndMethod) {
    // The colour also covers the blanks around the status and the method, and a reset follows
    // each, so nothing after it is tinted. The visible column widths are the same as without
    // colours.
    EXPECT_EQ(formatRecord(kTime, 404, nanoseconds(150'250), makeRequest("GET", "/nope"), {}, true),
              "[QRV] 2026/12/21 - 09:15:38 |\x1b[90;43m 404 \x1b[0m|      150.25\u00b5s |       "
              "127.0.0.1 |\x1b[97;44m GET     \x1b[0m \"/nope\"\n");
    // A method without a colour of its own gets the reset sequence in that place, so the layout
    // does not change.
    EXPECT_EQ(formatRecord(kTime, 201, nanoseconds(1), makeRequest("BREW", "/"), {}, true),
              "[QRV] 2026/12/21 - 09:15:38 |\x1b[97;42m 201 \x1b[0m|           1ns |       "
              "127.0.0.1 |\x1b[0m BREW    \x1b[0m \"/\"\n");
}

TEST(RecordColours, FollowStatusClassAndMethod) {
    struct StatusCase {
        int status;
        const char* want;
    };
    // The values sit on both sides of each class limit. 1xx and 3xx share a colour, and whatever
    // lies outside 100 to 499 is shown like a server error, 99 and 600 included.
    constexpr StatusCase kStatuses[] = {
        {99, "\x1b[97;41m"},  {100, "\x1b[90;47m"}, {199, "\x1b[90;47m"}, {200, "\x1b[97;42m"},
        {299, "\x1b[97;42m"}, {301, "\x1b[90;47m"}, {399, "\x1b[90;47m"}, {400, "\x1b[90;43m"},
        {499, "\x1b[90;43m"}, {500, "\x1b[97;41m"}, {600, "\x1b[97;41m"},
    };
    for (const auto& c : kStatuses) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(statusColor(c.status), c.want);
    }
    struct MethodCase {
        const char* method;
        const char* want;
    };
    // Methods are case-sensitive in HTTP, so "get" is treated as unknown, just like CONNECT.
    constexpr MethodCase kMethods[] = {
        {"GET", "\x1b[97;44m"},     {"POST", "\x1b[97;46m"},  {"PUT", "\x1b[90;43m"},
        {"DELETE", "\x1b[97;41m"},  {"PATCH", "\x1b[97;42m"}, {"HEAD", "\x1b[97;45m"},
        {"OPTIONS", "\x1b[90;47m"}, {"CONNECT", "\x1b[0m"},   {"get", "\x1b[0m"},
    };
    for (const auto& c : kMethods) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(methodColor(c.method), c.want);
    }
}

TEST(RecordTimestamp, PutsADashBetweenDateAndTime) {
    EXPECT_EQ(recordTimestamp("2026/12/21 09:15:38"), "2026/12/21 - 09:15:38");
}

TEST(ColorsWanted, OffWhenNotATerminal) {
    // A pipe has a valid descriptor but is no terminal, as when output is piped into another
    // program.
    Pipe out;
    EXPECT_FALSE(colorsWanted(out.fd()));
}

// ---------------------------------------------------------------------------
// Reports

TEST(LostConnectionReport, DumpsTheRequestWithCredentialsMasked) {
    Request req = makeRequest("GET", "/dashboard", "",
                              {{"Host", "short.example"},
                               {"authorization", "Bearer secret"},
                               {"Cookie", "user_id=1.abc"},
                               {"Proxy-Authorization", "Basic c2VjcmV0"},
                               {"Accept", "*/*"}});
    // The entire value is replaced, including a scheme such as Bearer. Header names are matched
    // without regard to case but printed as they were sent, and the order is kept. The dump keeps
    // the line ends of HTTP, while the report's own lines end in a plain line feed.
    EXPECT_EQ(formatLostConnectionReport("2026/12/21 09:15:38", req, "write: broken pipe"),
              "\n\n\x1b[31m2026/12/21 09:15:38 write: broken pipe\n"
              "GET /dashboard HTTP/1.1\r\nHost: short.example\r\nauthorization: *\r\n"
              "Cookie: *\r\nProxy-Authorization: *\r\nAccept: */*\r\n\r\n\x1b[0m\n");
}

TEST(LostConnectionReport, MasksTheCallbackSecretsInTheTarget) {
    Request req = makeRequest("GET", "/callback", "code=abc&x=1&state=s", {{"Host", "h"}});
    // Ten stands for HTTP/1.0 in the request line; the requests of the other tests leave the
    // version at its default, which prints as HTTP/1.1.
    req.version = 10;
    EXPECT_EQ(
        formatLostConnectionReport("2026/12/21 09:15:38", req, "write: connection reset by peer"),
        "\n\n\x1b[31m2026/12/21 09:15:38 write: connection reset by peer\n"
        "GET /callback?code=*&x=1&state=* HTTP/1.0\r\nHost: h\r\n\r\n\x1b[0m\n");
}

TEST(RecoveryReport, FollowsThePattern) {
    // The listing brings its own final line feed, so the colour reset follows it directly.
    EXPECT_EQ(formatRecoveryReport("2026/12/21 09:15:38", kTime, "boom", " 0# f()\n 1# g()\n"),
              "\n\n\x1b[31m2026/12/21 09:15:38 [Recovery] 2026/12/21 - 09:15:38 panic "
              "recovered:\nboom\n 0# f()\n 1# g()\n\x1b[0m\n");
}

TEST(IsLostConnection, KnowsBrokenPipesAndResets) {
    // The case of the text does not matter. A timeout is a failed write too, but does not count as
    // a lost connection and so gets no report of its own.
    EXPECT_TRUE(isLostConnection("write: broken pipe"));
    EXPECT_TRUE(isLostConnection("write: connection reset by peer"));
    EXPECT_TRUE(isLostConnection("write: Broken pipe"));
    EXPECT_FALSE(isLostConnection("write: the socket was closed due to a timeout"));
    EXPECT_FALSE(isLostConnection("template: index.html: boom"));
}

// ---------------------------------------------------------------------------
// The request log

TEST(RequestLog, WritesOneRecordToItsOutput) {
    Pipe out, err;
    RequestObserver log = makeRequestLog(out.fd(), err.fd(), false);
    // 1'500 ns has to appear as 1.5µs, padded to the same column as in the exact tests above. The
    // record takes its time from the clock, hence the pattern.
    log(makeRequest("GET", "/abc", "q=1"), answerWith(302), nanoseconds(1'500), {});
    EXPECT_TRUE(std::regex_match(
        out.drain(),
        std::regex(R"(\[QRV\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 302 \|         1\.5µs \|)"
                   R"(       127\.0\.0\.1 \| GET      "/abc\?q=1"\n)")));
    EXPECT_EQ(err.drain(), "");
}

TEST(RequestLog, ReportsALostConnectionAndPrintsAllFailures) {
    Pipe out, err;
    RequestObserver log = makeRequestLog(out.fd(), err.fd(), false);
    Answer answer = answerWith(200);
    answer.failures.push_back("template: index.html: boom");
    Request req = makeRequest("GET", "/", "", {{"Host", "h"}, {"Authorization", "Basic x"}});
    // The failures noted in the answer are numbered first and those of the connection after them,
    // so the two write failures become #02 and #03. Only the broken pipe is reported on the error
    // output as well; the timeout appears in the record alone.
    log(req, answer, nanoseconds(7),
        {"write: broken pipe", "write: the socket was closed due to a timeout"});

    EXPECT_TRUE(std::regex_match(
        out.drain(), std::regex(R"(\[QRV\] [^|]+\| 200 \|           7ns \|       127\.0\.0\.1)"
                                R"( \| GET      "/"\n)"
                                "Error #01: template: index.html: boom\n"
                                "Error #02: write: broken pipe\n"
                                "Error #03: write: the socket was closed due to a timeout\n")));
    EXPECT_TRUE(std::regex_match(
        err.drain(), std::regex("\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d write: "
                                "broken pipe\nGET / HTTP/1.1\r\nHost: h\r\nAuthorization: "
                                "\\*\r\n\r\n\x1b\\[0m\n")));
}

TEST(RequestLog, IgnoresAClosedOutput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    // Both descriptors are closed now: the writes fail and are ignored.
    RequestObserver log = makeRequestLog(fds[1], fds[0], false);
    // The broken pipe makes the log write to both outputs, so both failing writes are exercised.
    // Nothing is asserted afterwards, as an exception or a crash would itself fail the test.
    log(makeRequest("GET", "/"), answerWith(200), nanoseconds(1), {"write: broken pipe"});
}

// ---------------------------------------------------------------------------
// The recovery

[[noreturn]] __attribute__((noinline)) void throwRuntimeError() {
    // Kept out of line so that it has a stack frame and an address range of its own; the listing
    // tests below look for either its name or that range.
    throw std::runtime_error("database handle missing");
}

TEST(Recovery, AnswersAnEscapedFailureWith500AndReportsIt) {
    Pipe err;
    HandlerWrapper recover = makeRecovery(err.fd());
    Answer answer =
        recover([](const Request&) -> Answer { throwRuntimeError(); }, makeRequest("GET", "/"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "");
    EXPECT_TRUE(answer.headers.empty());
    // There must be no stream left either, or the empty 500 answer could still send a body.
    EXPECT_FALSE(answer.stream);
    EXPECT_TRUE(answer.failures.empty());
    std::string report = err.drain();
    EXPECT_TRUE(std::regex_match(report, recoveryReportPattern("database handle missing")))
        << report;
}

TEST(Recovery, NamesAFailureOfAnotherType) {
    Pipe err;
    HandlerWrapper recover = makeRecovery(err.fd());
    // The thrown value does not derive from std::exception, so a handler for that type alone would
    // let it through.
    Answer answer = recover([](const Request&) -> Answer { throw 42; }, makeRequest("GET", "/"));
    EXPECT_EQ(answer.status, 500);
    std::string report = err.drain();
    EXPECT_TRUE(std::regex_match(report, recoveryReportPattern("unknown failure of type int")))
        << report;
}

TEST(Recovery, CatchesFailuresOfTheStandardLibrary) {
    Pipe err;
    HandlerWrapper recover = makeRecovery(err.fd());
    // The throw comes from inside std::function, not from a handler's body, and has to be caught
    // all the same.
    Answer answer = recover(Handler(), makeRequest("GET", "/"));  // an empty handler
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(std::regex_match(err.drain(), recoveryReportPattern("bad_function_call")));
}

TEST(Recovery, PassesAnAnswerThroughUnchanged) {
    Pipe err;
    HandlerWrapper recover = makeRecovery(err.fd());
    Answer answer = recover(
        [](const Request&) {
            Answer a = answerWith(201, "made");
            a.addHeader("Content-Type", "text/plain");
            a.failures.push_back("template: x");
            return a;
        },
        makeRequest("POST", "/"));
    EXPECT_EQ(answer.status, 201);
    EXPECT_EQ(answer.body, "made");
    EXPECT_EQ(answer.header("Content-Type"), "text/plain");
    EXPECT_EQ(answer.failures, std::vector<std::string>{"template: x"});
    // A failure listed in the answer did not escape the handler, so the recovery stays silent
    // about it.
    EXPECT_EQ(err.drain(), "");
}

TEST(Recovery, CutsAStartedAnswerAtItsEnd) {
    Pipe err;
    HandlerWrapper recover = makeRecovery(err.fd());
    Answer answer = recover(
        [](const Request&) {
            Answer a = answerWith(200, "head ");
            // Shared rather than captured by value, because copying a std::function copies its
            // captures; each copy of the stream has to advance the same count.
            auto calls = std::make_shared<int>(0);
            a.stream = [calls](std::string& out) {
                if (++*calls == 1) {
                    out.append("first");
                    return Piece::More;
                }
                // Appends before it throws, so the caller's string would keep an unfinished piece
                // if the recovery did not take it back.
                out.append("half of the second");
                throw std::runtime_error("lost the rows");
            };
            return a;
        },
        makeRequest("GET", "/dashboard"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "head ");
    // The handler itself returned normally, so status and body stand. The failure is still to
    // come, when the stream is called long after recover has returned; the stream therefore has to
    // be guarded as well.
    ASSERT_TRUE(answer.stream);

    std::string sent;
    EXPECT_EQ(answer.stream(sent), Piece::More);
    EXPECT_EQ(sent, "first");
    // The exception does not reach the caller but arrives as Piece::Failed. A 500 is no longer
    // possible once the answer has begun, so all that is left is to end it there.
    EXPECT_EQ(answer.stream(sent), Piece::Failed);
    EXPECT_EQ(sent, "first");  // the half-made piece is dropped
    std::string report = err.drain();
    EXPECT_TRUE(std::regex_match(report, recoveryReportPattern("lost the rows"))) << report;
}

TEST(Recovery, PassesAStreamThatDoesNotFailThrough) {
    Pipe err;
    HandlerWrapper recover = makeRecovery(err.fd());
    Answer answer = recover(
        [](const Request&) {
            Answer a;
            // Finishes on its first call; the guard must hand on both the text and Piece::Done as
            // they are.
            a.stream = [](std::string& out) {
                out.append("all");
                return Piece::Done;
            };
            return a;
        },
        makeRequest("GET", "/"));
    std::string sent;
    EXPECT_EQ(answer.stream(sent), Piece::Done);
    EXPECT_EQ(sent, "all");
    EXPECT_EQ(err.drain(), "");
}

// The module-relative offset of a listing's first entry, when it has one.
std::optional<uintptr_t> firstEntryOffset(const std::string& listing) {
    std::smatch m;
    // Kept in a named string because the match refers into it and is read below. A listing without
    // a line feed is taken whole.
    std::string first = listing.substr(0, listing.find('\n'));
    // The offset has to end the line: an entry ending in "+0x1a2b" gives 6699. An entry that ends
    // otherwise, for example with a source location, gives no offset.
    if (!std::regex_search(first, m, std::regex(R"(\+0x([0-9a-f]+)$)"))) return std::nullopt;
    return static_cast<uintptr_t>(std::stoull(m[1].str(), nullptr, 16));
}

uintptr_t offsetOf(const void* address) {
    Dl_info info{};
    // dladdr returns 0 when the address lies in no loaded module. Otherwise dli_fbase is where the
    // module was loaded, and subtracting it leaves an offset that does not change with the load
    // address and can be compared with the listing's.
    if (dladdr(address, &info) == 0) return 0;
    return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
}

TEST(Recovery, ListsTheCallsWhereTheFailureWasThrown) {
    std::string listing;
    // Comes before the throw, so that the listing can only describe the throw made below.
    detail::forgetThrowSite();
    try {
        throwRuntimeError();
    } catch (const std::exception& e) {
        // Asked for inside the catch block, while the exception is still the one being handled.
        listing = detail::currentFailureListing(&e);
    }
    ASSERT_FALSE(listing.empty());
    if (listing.find(" at ") != std::string::npos) {
        // Built with source locations: the first entry names the thrower.
        EXPECT_NE(listing.substr(0, listing.find('\n')).find("throwRuntimeError"),
                  std::string::npos)
            << listing;
    } else {
        // The first entry lies inside throwRuntimeError.
        auto offset = firstEntryOffset(listing);
        ASSERT_TRUE(offset) << listing;
        uintptr_t start = offsetOf(reinterpret_cast<const void*>(&throwRuntimeError));
        // The entry points behind the call that threw, so it lies strictly after the function's
        // start. The 4096 bytes are a generous limit for such a small function, not its measured
        // size.
        EXPECT_GT(*offset, start) << listing;
        EXPECT_LT(*offset, start + 4096) << listing;
    }
}

TEST(Recovery, ListsTheHandlingCallsForAFailureThrownOnAnotherThread) {
    std::exception_ptr thrown;
    std::thread([&] {
        try {
            throwRuntimeError();
        } catch (...) {
            // The exception_ptr keeps the exception alive after its thread has ended. The join
            // directly behind the thread makes it ready to be read here.
            thrown = std::current_exception();
        }
    }).join();

    std::string listing;
    detail::forgetThrowSite();
    try {
        // Thrown again on this thread, where throwRuntimeError is not on the stack. The listing
        // then has to show the calls that handle the failure, and must not be empty.
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        listing = detail::currentFailureListing(&e);
    }
    ASSERT_FALSE(listing.empty());
    auto offset = firstEntryOffset(listing);
    // With source locations there is no offset to compare, and only the check for a non-empty
    // listing applies.
    if (offset) {
        uintptr_t start = offsetOf(reinterpret_cast<const void*>(&throwRuntimeError));
        EXPECT_FALSE(*offset > start && *offset < start + 4096) << listing;
    }
}

// ---------------------------------------------------------------------------
// Both filters on the router

Request routed(std::string method, std::string target) {
    Request req;
    req.method = std::move(method);
    // Only the target is set. Path and query are left to the router, and the records below show
    // that dispatch filled them in.
    req.target = std::move(target);
    req.peerAddress = "127.0.0.1";
    return req;
}

TEST(RequestFilters, RecordANotFoundRequestWith404) {
    Pipe out, err;
    Router router;
    installRequestFilters(router, out.fd(), err.fd());
    Request req = routed("GET", "/nope/deeper?x=%0A");
    Dispatch dispatched = router.dispatch(req);
    ASSERT_TRUE(dispatched.report);
    EXPECT_EQ(dispatched.answer.status, 404);
    // Dispatching writes no record by itself; the hook is called once the answer is finished, as
    // here by hand. The pattern covers the entire output, so exactly one record was written. The
    // query keeps its %0A undecoded.
    router.hooks().finished(req, dispatched.answer, nanoseconds(2'000), {});
    EXPECT_TRUE(std::regex_match(
        out.drain(), std::regex(R"(\[QRV\] [^|]+\| 404 \|           2µs \|       127\.0\.0\.1)"
                                R"( \| GET      "/nope/deeper\?x=%0A"\n)")));
    EXPECT_EQ(err.drain(), "");
}

TEST(RequestFilters, AnswerAFailingHandlerWith500AndRecordIt) {
    Pipe out, err;
    Router router;
    installRequestFilters(router, out.fd(), err.fd());
    // This handler runs inside dispatch, so the answer comes back ready. The POST handler is
    // marked as blocking and comes back as a job that runs later; the recovery has to surround
    // both, or the failure of the second would escape from the job.
    router.handle("GET", "/boom", [](const Request&) -> Answer { throwRuntimeError(); });
    router.handle(
        "POST", "/boom", [](const Request&) -> Answer { throw std::logic_error("in the pool"); },
        Blocking::Yes);

    Request get = routed("GET", "/boom");
    Dispatch now = router.dispatch(get);
    EXPECT_EQ(now.answer.status, 500);
    EXPECT_EQ(now.answer.body, "");
    EXPECT_TRUE(now.answer.headers.empty());
    router.hooks().finished(get, now.answer, nanoseconds(1), {});

    Request post = routed("POST", "/boom");
    Dispatch later = router.dispatch(post);
    ASSERT_TRUE(later.job);
    // The test plays the part of the pool and runs the job itself; no exception may come out of
    // it.
    Answer answer = later.job();
    EXPECT_EQ(answer.status, 500);
    router.hooks().finished(post, answer, nanoseconds(1), {});

    EXPECT_TRUE(std::regex_match(out.drain(),
                                 std::regex(R"(\[QRV\] [^|]+\| 500 \|[^\n]+ GET      "/boom"\n)"
                                            R"(\[QRV\] [^|]+\| 500 \|[^\n]+ POST     "/boom"\n)")));
    std::string reports = err.drain();
    // Searches instead of matching the whole, since two reports with differing listings follow
    // each other.
    EXPECT_NE(reports.find("panic recovered:\ndatabase handle missing\n"), std::string::npos);
    EXPECT_NE(reports.find("panic recovered:\nin the pool\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Concurrency

TEST(RequestLogConcurrency, RecordsOfManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kRecords = 120;
    Pipe out, err;
    RequestObserver log = makeRequestLog(out.fd(), err.fd(), false);

    // Records of all sizes, some far beyond what one pipe write keeps whole.
    auto requestOf = [](int thread, int k) {
        std::string path = "/t" + std::to_string(thread) + "/r" + std::to_string(k) + "/";
        // The length depends on k alone: k = 3 gives 3 * 3 * 700 = 6300 characters, and k = 34
        // gives the largest, 6 * 4 * 700 = 16800. Linux keeps a pipe write whole only up to 4096
        // bytes, so the log itself must keep longer records together.
        path.append(static_cast<size_t>((k % 7) * (k % 5) * 700), 'x');
        return makeRequest("GET", path);
    };
    auto answerOf = [](int thread, int k) {
        Answer answer = answerWith(200 + k % 3);
        // Zero to three failures make records of one to four lines, which must not be torn apart
        // between lines either. Like the path, the answer follows from its two numbers, so the
        // expected records can be rebuilt later.
        for (int f = 0; f < k % 4; ++f)
            answer.failures.push_back("failure " + std::to_string(f) + " of " +
                                      std::to_string(thread) + "/" + std::to_string(k));
        return answer;
    };

    std::string written;
    // Starts first, because the records far exceed what a pipe can hold; without a reader the
    // writers would block for good.
    std::thread reader([&] { written = out.readAll(); });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int k = 0; k < kRecords; ++k)
                log(requestOf(t, k), answerOf(t, k), nanoseconds(k * 1000), {});
        });
    }
    for (auto& w : writers) w.join();
    // The end of the pipe is what lets the reader finish, and it may come only when no thread
    // writes any more. Joining the reader then makes its text available here.
    out.closeWriter();
    reader.join();

    // Each record as written, with its time replaced by a fixed one.
    const std::regex timePattern(R"(\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d)");
    constexpr std::string_view kTag = "[QRV] ";
    // Ten characters for the date, three for the dash with its blanks and eight for the time.
    constexpr size_t kTimeLength = 21;
    std::vector<std::string> got;
    size_t at = 0;
    while (at < written.size()) {
        ASSERT_EQ(written.compare(at, kTag.size(), kTag), 0) << "at byte " << at;
        std::string time = written.substr(at + kTag.size(), kTimeLength);
        ASSERT_TRUE(std::regex_match(time, timePattern)) << time;
        // The tag occurs in no path and no failure text, so the next one marks where the following
        // record begins. The last record has none behind it and runs to the end.
        size_t next = written.find(kTag, at + kTag.size());
        if (next == std::string::npos) next = written.size();
        // Puts the fixed time in place of the 21 characters after the tag and keeps the rest of
        // the record byte for byte.
        got.push_back(
            std::string(kTag) + kTime +
            written.substr(at + kTag.size() + kTimeLength, next - at - kTag.size() - kTimeLength));
        at = next;
    }

    std::vector<std::string> want;
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kRecords; ++k) {
            Answer answer = answerOf(t, k);
            want.push_back(formatRecord(kTime, answer.status, nanoseconds(k * 1000),
                                        requestOf(t, k), answer.failures, false));
        }
    }
    // The threads finish in no fixed order, so both lists are sorted. Equal lists then mean that
    // each of the 8 * 120 = 960 records arrived exactly once and unbroken.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    // Compares inside EXPECT_TRUE so that a failure prints the two counts instead of all the
    // records.
    EXPECT_TRUE(got == want) << got.size() << " records, " << want.size() << " expected";
    EXPECT_EQ(err.drain(), "");
}

TEST(RecoveryConcurrency, EachThreadReportsItsOwnFailureWhole) {
    constexpr int kThreads = 8;
    constexpr int kFailures = 40;
    Pipe err;
    HandlerWrapper recover = makeRecovery(err.fd());

    std::string written;
    // Listings make each report long, and 320 of them may not fit in the pipe, so they are read
    // while they are written.
    std::thread reader([&] { written = err.readAll(); });
    std::atomic<int> answered500{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kFailures; ++k) {
                std::string text = "failure " + std::to_string(t) + "/" + std::to_string(k);
                Answer answer =
                    recover([&](const Request&) -> Answer { throw std::runtime_error(text); },
                            makeRequest("GET", "/"));
                // Counted atomically, as eight threads share the counter. gtest checks are left to
                // the main thread.
                if (answer.status == 500) ++answered500;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    err.closeWriter();
    reader.join();

    EXPECT_EQ(answered500.load(), kThreads * kFailures);
    // Reports begin with two line feeds and red; split there and match each.
    const std::string kStart = "\n\n\x1b[31m";
    std::vector<std::string> reports;
    for (size_t at = 0; at < written.size();) {
        // Each piece must open with the start sequence; a write that cut into another report would
        // break this or the pattern below.
        ASSERT_EQ(written.compare(at, kStart.size(), kStart), 0) << "at byte " << at;
        size_t next = written.find(kStart, at + kStart.size());
        if (next == std::string::npos) next = written.size();
        reports.push_back(written.substr(at, next - at));
        at = next;
    }
    ASSERT_EQ(reports.size(), static_cast<size_t>(kThreads * kFailures));
    // The two groups catch the thread and the number of the failure, so each report can be traced
    // to the throw it belongs to.
    const std::regex pattern = recoveryReportPattern(R"(failure (\d+)/(\d+))");
    std::set<std::string> seen;
    for (const auto& report : reports) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(report, m, pattern)) << report;
        seen.insert(m[1].str() + "/" + m[2].str());
    }
    // 320 reports with 320 different texts: no thread reported a failure of another in place of
    // its own.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kFailures));
}

}  // namespace
}  // namespace quorvo

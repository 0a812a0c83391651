/*
 * Checks the wrapper that stands between a handler and its caller: an exception that leaves the
 * handler becomes an empty 500 answer plus a red report on a descriptor, while a normal answer
 * passes untouched. Each test gives the wrapper the writing end of a pipe and reads the reports
 * back from the other end. Because the reports hold the current time and a call listing, they are
 * matched by pattern; only the formatter, which takes its times as arguments, is compared exactly.
 */
#include "recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/pipe.h"

namespace quorvo {
namespace {

using test::Pipe;

constexpr const char* kTime = "2026/12/21 - 09:15:38";

Request makeRequest(std::string method, std::string path) {
    Request req;
    req.method = std::move(method);
    // Copied here and moved only in the next line, as both fields need the text.
    req.path = path;
    req.target = std::move(path);
    req.peerAddress = "127.0.0.1";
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
    // The failure text goes into the pattern unescaped, so a caller may pass groups, whose numbers
    // then start at 1. The listing must have at least one numbered entry.
    return std::regex(
        "\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[Recovery\\] "
        "\\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d panic recovered:\n" +
        failureText + "\n( ?\\d+# [^\n]*\n)+\x1b\\[0m\n");
}

TEST(RecoveryReport, FollowsThePattern) {
    EXPECT_EQ(formatRecoveryReport("2026/12/21 09:15:38", kTime, "boom", " 0# f()\n 1# g()\n"),
              "\n\n\x1b[31m2026/12/21 09:15:38 [Recovery] 2026/12/21 - 09:15:38 panic "
              "recovered:\nboom\n 0# f()\n 1# g()\n\x1b[0m\n");
}

[[noreturn]] __attribute__((noinline)) void throwRuntimeError() {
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
    EXPECT_TRUE(answer.failures.empty());
    std::string report = err.drain();
    EXPECT_TRUE(std::regex_match(report, recoveryReportPattern("database handle missing")))
        << report;
}

TEST(Recovery, NamesAFailureOfAnotherType) {
    Pipe err;
    HandlerWrapper recover = makeRecovery(err.fd());
    // An int has no what(), so the report names the type instead.
    Answer answer = recover([](const Request&) -> Answer { throw 42; }, makeRequest("GET", "/"));
    EXPECT_EQ(answer.status, 500);
    std::string report = err.drain();
    EXPECT_TRUE(std::regex_match(report, recoveryReportPattern("unknown failure of type int")))
        << report;
}

TEST(Recovery, CatchesFailuresOfTheStandardLibrary) {
    Pipe err;
    HandlerWrapper recover = makeRecovery(err.fd());
    // Calling it throws std::bad_function_call, an exception that no handler code raised.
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
            // A failure that the handler merely noted is not an escaped one: it stays in the
            // answer and nothing is reported.
            a.failures.push_back("template: x");
            return a;
        },
        makeRequest("POST", "/"));
    EXPECT_EQ(answer.status, 201);
    EXPECT_EQ(answer.body, "made");
    EXPECT_EQ(answer.header("Content-Type"), "text/plain");
    EXPECT_EQ(answer.failures, std::vector<std::string>{"template: x"});
    EXPECT_EQ(err.drain(), "");
}

TEST(RecoveryConcurrency, EachThreadReportsItsOwnFailureWhole) {
    constexpr int kThreads = 8;
    constexpr int kFailures = 40;
    Pipe err;
    HandlerWrapper recover = makeRecovery(err.fd());

    std::string written;
    // Must be reading before the threads start: 320 reports with their listings can fill the pipe,
    // and then the writers would block and the joins below would never return.
    std::thread reader([&] { written = err.readAll(); });
    std::atomic<int> answered500{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kFailures; ++k) {
                std::string text = "failure " + std::to_string(t) + "/" + std::to_string(k);
                // The handler runs before recover returns, so it may refer to the local text.
                Answer answer =
                    recover([&](const Request&) -> Answer { throw std::runtime_error(text); },
                            makeRequest("GET", "/"));
                if (answer.status == 500) ++answered500;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Closed only after the last writer is done, and before the reader is joined, because readAll
    // returns only at the end of the pipe. The text in written may be used only after that join.
    err.closeWriter();
    reader.join();

    EXPECT_EQ(answered500.load(), kThreads * kFailures);
    // Reports begin with two line feeds and red; split there and match each.
    const std::string kStart = "\n\n\x1b[31m";
    std::vector<std::string> reports;
    for (size_t at = 0; at < written.size();) {
        // Bytes of another report in between would show up here or make the full match below fail.
        ASSERT_EQ(written.compare(at, kStart.size(), kStart), 0) << "at byte " << at;
        size_t next = written.find(kStart, at + kStart.size());
        if (next == std::string::npos) next = written.size();
        reports.push_back(written.substr(at, next - at));
        at = next;
    }
    ASSERT_EQ(reports.size(), static_cast<size_t>(kThreads * kFailures));
    const std::regex pattern = recoveryReportPattern(R"(failure (\d+)/(\d+))");
    std::set<std::string> seen;
    for (const auto& report : reports) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(report, m, pattern)) << report;
        seen.insert(m[1].str() + "/" + m[2].str());
    }
    // The set drops duplicates, so 8 * 40 = 320 distinct pairs mean that no report was lost,
    // doubled or given another thread's text.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kFailures));
}

}  // namespace
}  // namespace quorvo

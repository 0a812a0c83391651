/*
 * Exercises the pieces of a graceful stop one by one: reading the drain time, the draining flag
 * and the readiness answer that depends on it, the hooks, and the SIGTERM listener. Apart from the
 * parsing table, each test runs its body as a gtest death test. A failed expectation inside such a
 * child would not count in the parent, so the body folds its checks into one condition and reports
 * it as the exit code, or lets the signal that ended it be the result.
 */
#include "drain.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "support/test_app.h"

namespace quorvo {
namespace {

TEST(ParseDrainSeconds, ReadsWholeSecondsOrSaysWhatIsWrong) {
    struct Case {
        const char* value;
        long want;  // -1: no graceful stop; -2: refused
    };
    // The table holds both sides of the upper bound, 3600 accepted and 3601 refused. " 5" and
    // "10s" show that neither a leading blank nor trailing text is skipped.
    constexpr Case kCases[] = {
        {"", -1},   {"0", 0},    {"30", 30},  {"3600", 3600}, {"3601", -2},
        {"-1", -2}, {"1.5", -2}, {"10s", -2}, {" 5", -2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        auto parsed = parseDrainSeconds(c.value);
        // Three outcomes are told apart: an error, a success holding no value, and a success
        // holding seconds. "" gives the second and "0" the third, so an empty setting is not the
        // same as a drain of zero seconds.
        if (c.want == -2) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().text,
                      std::string("QUORVO_DRAIN_SECONDS must be a whole number of seconds from 0 "
                                  "to 3600, not \"") +
                          c.value + "\"");
        } else if (c.want == -1) {
            ASSERT_TRUE(parsed);
            EXPECT_FALSE(parsed->has_value());
        } else {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(**parsed, std::chrono::seconds(c.want));
        }
    }
}

// The flag and the hooks are the process's own: each case runs in a child process of its own.
TEST(Draining, TheFlagIsOffUntilTheStopBegins) {
    EXPECT_EXIT(
        {
            const bool before = draining();
            beginDraining();
            std::_Exit(!before && draining() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Once the stop has begun, readiness answers 503 "draining" and closes its connection, whether
// or not the server's loops have heard of the stop yet.
TEST(Draining, ReadinessAnswersDrainingAndClosesItsConnection) {
    EXPECT_EXIT(
        {
            test::TestApp app;
            const Answer before = app->ready(Request{});
            beginDraining();
            const Answer after = app->ready(Request{});
            std::_Exit(before.status == 200 && before.header("Connection").empty() &&
                               after.status == 503 && after.body == "draining" &&
                               after.header("Connection") == "close"
                           ? 0
                           : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The second run must add nothing: hooks that stayed registered would give "abab", and a reversed
// order "ba".
TEST(Draining, HooksRunOnceInTheOrderAdded) {
    EXPECT_EXIT(
        {
            std::string ran;
            onDrain([&] { ran += "a"; });
            onDrain([&] { ran += "b"; });
            runDrainHooks();
            runDrainHooks();
            std::_Exit(ran == "ab" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The sending thread starts after TermSignal exists and is joined before wait() is called. So the
// signal must neither end the process by way of a new thread nor be lost because nobody was
// waiting yet.
TEST(TermSignal, SigtermIsHeardInsteadOfEndingTheProcessAndCancelEndsAWait) {
    EXPECT_EXIT(
        {
            TermSignal term;
            std::thread([] { kill(getpid(), SIGTERM); }).join();
            const bool heard = term.wait();
            term.cancel();
            const bool cancelled = !term.wait();
            std::_Exit(heard && cancelled ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The inner block destroys TermSignal before the signal is sent. The sleep leaves time for
// delivery; if the signal were still held back, the child would exit with 0 and fail the
// expectation instead of hanging.
TEST(TermSignal, SigtermEndsTheProcessAgainOnceItGoes) {
    EXPECT_EXIT(
        {
            { TermSignal term; }
            kill(getpid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace quorvo

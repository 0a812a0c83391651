/*
 * Checks the instruments that count events and the text they are written as, in the form that
 * Prometheus reads. Counter, CounterArray and Histogram take updates from several threads at once.
 * A histogram reaches the text through a snapshot, which MetricsText turns into bucket, sum and
 * count lines. metricNumber fixes how a value is spelled.
 */
#include "platform/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace quorvo {
namespace {

TEST(MetricsText, NumbersAreWrittenInTheirShortestExactForm) {
    struct Case {
        double value;
        const char* want;
    };
    // The exponent form is used where it is shorter: 1e-9 is written with two exponent digits,
    // while 268435456 stays written out. Infinities and NaN use the Prometheus spellings.
    const Case kCases[] = {
        {0, "0"},
        {42, "42"},
        {0.5, "0.5"},
        {0.0001, "0.0001"},
        {1e-9, "1e-09"},
        {1e21, "1e+21"},
        {-3.25, "-3.25"},
        {INFINITY, "+Inf"},
        {-INFINITY, "-Inf"},
        {NAN, "NaN"},
        {268435456, "268435456"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(metricNumber(c.value), c.want);
    }
}

TEST(MetricsText, FamiliesAndSamplesAreWrittenLineByLine) {
    struct Case {
        const char* what;
        MetricLabels labels;
        double value;
        const char* want;
    };
    const Case kCases[] = {
        {"no labels", {}, 3, "m 3\n"},
        {"one label", {{"route", "POST /"}}, 1, "m{route=\"POST /\"} 1\n"},
        {"two labels in order",
         {{"route", "GET /:shortURL"}, {"status", "302"}},
         7,
         "m{route=\"GET /:shortURL\",status=\"302\"} 7\n"},
        {"escapes", {{"l", "a\\b\"c\nd"}}, 0, "m{l=\"a\\\\b\\\"c\\nd\"} 0\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        MetricsText text;
        text.sample("m", c.labels, c.value);
        EXPECT_EQ(text.text(), c.want);
    }

    MetricsText family;
    // Help text escapes backslashes and line feeds but leaves quotes alone, unlike label values,
    // which stand between quotes and need those escaped too.
    family.family("quorvo_x_total", "Things \"done\" \\ counted\nhere.", "counter");
    EXPECT_EQ(family.text(),
              "# HELP quorvo_x_total Things \"done\" \\\\ counted\\nhere.\n"
              "# TYPE quorvo_x_total counter\n");
}

TEST(Histogram, ValuesFallInTheFirstBucketWhoseBoundHoldsThem) {
    // Two bounds make three buckets, the last for everything above 1. Bounds are inclusive, so 0.1
    // falls in the first bucket and 1.0 in the second, giving two values in each.
    Histogram histogram({0.1, 1});
    for (double v : {0.05, 0.1, 0.5, 1.0, 2.0, 3.0}) histogram.observe(v);
    HistogramSnapshot snapshot = histogram.snapshot();
    EXPECT_EQ(snapshot.counts, (std::vector<std::uint64_t>{2, 2, 2}));
    EXPECT_EQ(snapshot.count, 6u);
    EXPECT_DOUBLE_EQ(snapshot.sum, 6.65);

    MetricsText text;
    text.histogram("h_seconds", {{"route", "r"}}, snapshot);
    // The snapshot counts each bucket separately, but the text adds them up: 2, then 2 + 2 = 4,
    // then 4 + 2 = 6. The +Inf line therefore equals the count.
    EXPECT_EQ(text.text(),
              "h_seconds_bucket{route=\"r\",le=\"0.1\"} 2\n"
              "h_seconds_bucket{route=\"r\",le=\"1\"} 4\n"
              "h_seconds_bucket{route=\"r\",le=\"+Inf\"} 6\n"
              "h_seconds_sum{route=\"r\"} 6.65\n"
              "h_seconds_count{route=\"r\"} 6\n");
}

TEST(CounterArray, CountsEachIndexAndTheLastTakesWhatIsPastIt) {
    CounterArray counts(4);
    counts.add(0);
    counts.add(2);
    counts.add(2);
    counts.add(3);
    // Past the end, so it is added to the last entry, which then holds 2 together with the add(3)
    // above.
    counts.add(99);
    EXPECT_EQ(counts.value(0), 1u);
    EXPECT_EQ(counts.value(1), 0u);
    EXPECT_EQ(counts.value(2), 2u);
    EXPECT_EQ(counts.value(3), 2u);
}

// Many threads move the same instruments at once; every move is counted.
TEST(MetricsConcurrency, NoMoveIsLostBetweenThreads) {
    Counter counter;
    CounterArray statuses(600);
    Histogram histogram({1, 10});
    // Has to stay divisible by 2 and by 3, since the threads are split by t % 2 and t % 3; the 16
    // and 8 in the checks below are also worked out for 24.
    constexpr int kThreads = 24;
    constexpr int kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                counter.add();
                statuses.add(t % 2 ? 200 : 404);
                histogram.observe(t % 3);  // 0, 1 or 2: whole numbers, so the sum is exact
            }
        });
    }
    // Reading while they move gives values in between, never more than the end.
    for (int i = 0; i < 100; ++i) EXPECT_LE(counter.value(), std::uint64_t{kThreads} * kEach);
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(counter.value(), std::uint64_t{kThreads} * kEach);
    EXPECT_EQ(statuses.value(200), std::uint64_t{kThreads / 2} * kEach);
    EXPECT_EQ(statuses.value(404), std::uint64_t{kThreads / 2} * kEach);
    HistogramSnapshot snapshot = histogram.snapshot();
    EXPECT_EQ(snapshot.count, std::uint64_t{kThreads} * kEach);
    // Eight threads each observe 0, 1 and 2. The zeros and ones share the bucket up to 1, which
    // makes 16 * 20000 = 320000; the twos make 160000 in the next, and nothing exceeds 10.
    EXPECT_EQ(snapshot.counts, (std::vector<std::uint64_t>{16u * kEach, 8u * kEach, 0}));
    EXPECT_EQ(snapshot.sum, 1.0 * 8 * kEach + 2.0 * 8 * kEach);
}

}  // namespace
}  // namespace quorvo

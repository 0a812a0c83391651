#pragma once
// Counters and histograms that many threads move at once without a lock, and the writer of
// Prometheus' text exposition format (version 0.0.4) that reads them.
//
// Each instrument keeps one slot per shard, a cache line apart, and a thread always moves the
// slot of its own shard with a relaxed atomic add: threads never wait on each other and rarely
// share a line. Reading sums the shards; a read made while others move them gives some value
// between the one before and the one after, never a torn one.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvo {

namespace detail {
inline constexpr std::size_t kMetricShards = 16;
// The shard of the calling thread, fixed for its life.
[[nodiscard]] std::size_t metricShard();
// Gives back counters made a cache line aligned.
struct AlignedSlotsDelete {
    void operator()(std::atomic<std::uint64_t>* slots) const;
};
using AlignedSlots = std::unique_ptr<std::atomic<std::uint64_t>[], AlignedSlotsDelete>;
}  // namespace detail

// A count that only goes up.
class Counter {
public:
    void add(std::uint64_t n = 1) {
        shards_[detail::metricShard()].value.fetch_add(n, std::memory_order_relaxed);
    }
    [[nodiscard]] std::uint64_t value() const;

private:
    struct alignas(64) Shard {
        std::atomic<std::uint64_t> value{0};
    };
    std::array<Shard, detail::kMetricShards> shards_{};
};

// Counts of a small whole-number label (an HTTP status) below a bound, one counter per value:
// moving one is a relaxed add, with no map and no lock.
class CounterArray {
public:
    explicit CounterArray(std::size_t size);
    // Counts `index` once; an index at or past the size is counted at size - 1.
    void add(std::size_t index);
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::uint64_t value(std::size_t index) const;

private:
    std::size_t size_;
    std::size_t stride_;  // counters per shard, rounded up to whole cache lines
    detail::AlignedSlots counts_;
};

// What a histogram held when read: counts per bucket (not cumulative), one more for the values
// past the last bound, with their sum and their number.
struct HistogramSnapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> counts;  // bounds.size() + 1
    double sum = 0;
    std::uint64_t count = 0;
};

// Counts observed values into buckets by upper bound (a value equal to a bound is in its
// bucket), and keeps their sum. The bounds are given in increasing order.
class Histogram {
public:
    explicit Histogram(std::vector<double> bounds);
    void observe(double value);
    [[nodiscard]] HistogramSnapshot snapshot() const;
    [[nodiscard]] const std::vector<double>& bounds() const { return bounds_; }

private:
    std::vector<double> bounds_;
    std::size_t stride_;  // slots per shard: the buckets, then the count, then the sum's bits
    detail::AlignedSlots slots_;
};

// The bounds used for times in seconds, from 100 µs to 10 s.
[[nodiscard]] std::vector<double> latencyBounds();

// One label of a sample: its name and its value as written (escaped by the writer).
using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// Writes the text exposition format: each family's "# HELP" and "# TYPE" lines once, before its
// samples; label values escaped (backslash, double quote, line feed); numbers in their shortest
// exact form, "+Inf", "-Inf" and "NaN" for the others.
class MetricsText {
public:
    // Starts a family; `type` is "counter", "gauge" or "histogram".
    void family(std::string_view name, std::string_view help, std::string_view type);
    void sample(std::string_view name, const MetricLabels& labels, double value);
    // The _bucket lines (cumulative, ending with le="+Inf"), then _sum and _count.
    void histogram(std::string_view name, const MetricLabels& labels,
                   const HistogramSnapshot& snapshot);
    [[nodiscard]] const std::string& text() const { return text_; }

private:
    void labels(const MetricLabels& labels, std::string_view extraName = {},
                std::string_view extraValue = {});
    std::string text_;
};

// A number as the text format writes it.
[[nodiscard]] std::string metricNumber(double value);

// The media type of the text format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace quorvo

/*
 * Counts events from many threads in sharded atomic slots and turns the totals into text. A writer
 * picks its slot through metricShard and adds to it, while a reader loads the slots of the shards
 * one by one and sums them, so neither takes a lock. Arrays and histograms lay their shards end to
 * end in one allocation, where a slot is found at shard * stride_ + slot. A histogram is read into
 * a snapshot of plain numbers, which MetricsText then writes out; family has to be called before
 * the samples that belong to it.
 */
#include "platform/metrics.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <new>
#include <string_view>

namespace quorvo {

namespace detail {

// Shards are dealt out in turn at a thread's first call: with 16 shards, the 1st and the 17th
// thread both get shard 0. Sharing costs speed, not correctness, since the slots are updated
// atomically.
std::size_t metricShard() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t shard =
        next.fetch_add(1, std::memory_order_relaxed) % kMetricShards;
    return shard;
}

}  // namespace detail

namespace {

constexpr std::size_t kPerLine = 64 / sizeof(std::atomic<std::uint64_t>);

// Rounds up to a multiple of kPerLine, so that two shards don't meet within a cache line. With 8
// counters a line, 9 slots become (9 + 7) / 8 * 8 = 16, and 8 stay 8.
std::size_t wholeLines(std::size_t slots) { return (slots + kPerLine - 1) / kPerLine * kPerLine; }

constexpr std::align_val_t kLine{64};

// An array of zeroed counters, a cache line aligned.
detail::AlignedSlots zeroedSlots(std::size_t n) {
    void* raw = ::operator new(n * sizeof(std::atomic<std::uint64_t>), kLine);
    auto* slots = static_cast<std::atomic<std::uint64_t>*>(raw);
    // The memory is raw, so each atomic has to be constructed in place before its first use.
    for (std::size_t i = 0; i < n; ++i) new (&slots[i]) std::atomic<std::uint64_t>(0);
    return detail::AlignedSlots(slots);
}

}  // namespace

// The alignment passed here must be the one zeroedSlots allocated with, as an aligned new needs
// the matching aligned delete.
void detail::AlignedSlotsDelete::operator()(std::atomic<std::uint64_t>* slots) const {
    ::operator delete(slots, kLine);  // the counters are trivially destroyed
}

std::uint64_t Counter::value() const {
    std::uint64_t sum = 0;
    for (const auto& shard : shards_) sum += shard.value.load(std::memory_order_relaxed);
    return sum;
}

// A size of 0 becomes 1, which keeps size_ - 1 in add from wrapping around. The initializers build
// on each other, so the members must stay declared in this order.
CounterArray::CounterArray(std::size_t size)
    : size_(std::max<std::size_t>(size, 1)),
      stride_(wholeLines(size_)),
      counts_(zeroedSlots(stride_ * detail::kMetricShards)) {}

void CounterArray::add(std::size_t index) {
    index = std::min(index, size_ - 1);
    counts_[detail::metricShard() * stride_ + index].fetch_add(1, std::memory_order_relaxed);
}

// Unlike add, this does not clamp: the caller keeps index below size().
std::uint64_t CounterArray::value(std::size_t index) const {
    std::uint64_t sum = 0;
    for (std::size_t s = 0; s < detail::kMetricShards; ++s)
        sum += counts_[s * stride_ + index].load(std::memory_order_relaxed);
    return sum;
}

// The 3 extra slots are the bucket past the last bound, the count and the sum. With 16 bounds the
// buckets are slots 0 to 16, the count is 17 and the sum 18; those 19 slots round up to a stride
// of 24.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      stride_(wholeLines(bounds_.size() + 3)),
      slots_(zeroedSlots(stride_ * detail::kMetricShards)) {}

void Histogram::observe(double value) {
    // The first bound not below the value gives the bucket: for bounds 1, 5, 10, a 5 goes to
    // bucket 1 and a 12 to bucket 3, the one past the last bound.
    const std::size_t bucket =
        std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
    std::atomic<std::uint64_t>* shard = &slots_[detail::metricShard() * stride_];
    const std::size_t n = bounds_.size() + 1;
    shard[bucket].fetch_add(1, std::memory_order_relaxed);
    shard[n].fetch_add(1, std::memory_order_relaxed);
    // The sum's bits: threads that share a shard add to it in turn.
    std::atomic<std::uint64_t>& sum = shard[n + 1];
    std::uint64_t old = sum.load(std::memory_order_relaxed);
    // A failed exchange puts the current bits into old, so the next turn adds the value to the
    // newest sum and no addition is lost. The weak form may also fail without cause, which the
    // loop absorbs.
    while (!sum.compare_exchange_weak(
        old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + value),
        std::memory_order_relaxed)) {
    }
}

HistogramSnapshot Histogram::snapshot() const {
    HistogramSnapshot out;
    out.bounds = bounds_;
    const std::size_t n = bounds_.size() + 1;
    out.counts.assign(n, 0);
    // Buckets, count and sum are loaded separately, so a value observed meanwhile may already show
    // in its bucket but not yet in the count.
    for (std::size_t s = 0; s < detail::kMetricShards; ++s) {
        const std::atomic<std::uint64_t>* shard = &slots_[s * stride_];
        for (std::size_t b = 0; b < n; ++b)
            out.counts[b] += shard[b].load(std::memory_order_relaxed);
        out.count += shard[n].load(std::memory_order_relaxed);
        out.sum += std::bit_cast<double>(shard[n + 1].load(std::memory_order_relaxed));
    }
    return out;
}

std::vector<double> latencyBounds() {
    return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
            0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
}

// ---------------------------------------------------------------------------
// The text format

std::string metricNumber(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // The shortest text that reads back exactly, without an exponent where the plain form is
    // as short to read (bucket bounds such as 0.0001).
    char digits[400];
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const double size = std::fabs(value);
    // For 0.0001 the shortest form is "1e-04", which is rewritten as "0.0001"; 1e-7 lies outside
    // the range and keeps its exponent.
    if (std::string_view(digits, end - digits).find('e') != std::string_view::npos &&
        size >= 1e-6 && size < 1e15) {
        end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed).ptr;
    }
    return std::string(digits, end);
}

namespace {

// Double quotes are escaped only on request: label values stand between quotes, help texts do not.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (quotes && c == '"')
            out += "\\\"";
        else
            out += c;
    }
}

}  // namespace

void MetricsText::family(std::string_view name, std::string_view help, std::string_view type) {
    text_.append("# HELP ").append(name).append(" ");
    appendEscaped(text_, help, false);
    text_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void MetricsText::labels(const MetricLabels& labels, std::string_view extraName,
                         std::string_view extraValue) {
    if (labels.empty() && extraName.empty()) return;
    text_ += '{';
    bool first = true;
    auto one = [&](std::string_view name, std::string_view value) {
        if (!first) text_ += ',';
        first = false;
        text_.append(name).append("=\"");
        appendEscaped(text_, value, true);
        text_ += '"';
    };
    for (const auto& [name, value] : labels) one(name, value);
    if (!extraName.empty()) one(extraName, extraValue);
    text_ += '}';
}

void MetricsText::sample(std::string_view name, const MetricLabels& labels, double value) {
    text_.append(name);
    this->labels(labels);
    text_.append(" ").append(metricNumber(value)).append("\n");
}

void MetricsText::histogram(std::string_view name, const MetricLabels& labels,
                            const HistogramSnapshot& snapshot) {
    const std::string bucket = std::string(name) + "_bucket";
    std::uint64_t below = 0;
    // Runs one step past the bounds for the +Inf line. Counts of 2, 3 and 1 are written as 2, 5
    // and 6.
    for (std::size_t b = 0; b <= snapshot.bounds.size(); ++b) {
        below += b < snapshot.counts.size() ? snapshot.counts[b] : 0;
        const double bound = b < snapshot.bounds.size() ? snapshot.bounds[b] : INFINITY;
        text_.append(bucket);
        this->labels(labels, "le", metricNumber(bound));
        text_.append(" ").append(metricNumber(static_cast<double>(below))).append("\n");
    }
    sample(std::string(name) + "_sum", labels, snapshot.sum);
    sample(std::string(name) + "_count", labels, static_cast<double>(snapshot.count));
}

}  // namespace quorvo

// Rendering the dashboard page shape: a table of 1,000 links, each row printing its fields into
// text, double-quoted attribute values and single-quoted script strings in onclick handlers.
// Counts heap allocations per render with a counting operator new.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "template/template_set.h"
#include "template/value.h"

namespace {

// Counts calls in the whole process and never goes down, so each benchmark takes the difference of
// two readings. It is atomic because any thread may allocate; relaxed order is enough, as no other
// data depends on it.
std::atomic<std::size_t> allocations{0};

// Kept out of line so that the compiler does not pair the inlined free() with operator new.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

// Replaces the global operator for the entire program, libraries included. A request for 0 bytes
// still needs a non-null pointer, and malloc(0) may return null, so it asks for 1. Failure must
// throw, because callers of this form do not test for null.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory from the operator above comes from malloc and must go back through free. The compiler may
// choose the form with or without a size, so both are replaced.
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace {

using namespace quorvo;

// The field names used here must match the keys that dashboardData sets. The raw string needs its
// html delimiter because the page itself contains a parenthesis followed by a double quote, in the
// onclick handlers, which would end an undelimited one.
const char* const kDashboard = R"html(<!DOCTYPE html>
<html lang="fr">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <title>Quorvo - Dashboard</title>
  <link rel="icon" href="/static/img/logo.svg">
</head>
<body class="min-h-screen flex flex-col items-center justify-center p-4 bg-cover">
  <div class="bg-white/0 ring-1 ring-black/5 rounded-3xl p-8 w-full max-w-4xl backdrop-blur-md">
    <div class="bg-white rounded-2xl p-6 shadow mb-6 overflow-x-auto">
      <table class="w-full">
        <thead><tr class="bg-gray-100"><th class="px-4 py-2 text-left">Original URL</th><th class="px-4 py-2 text-left">Short URL</th><th class="px-4 py-2 text-left">Actions</th></tr></thead>
        <tbody>
          {{- range .links}}
          <tr class="border-b">
            <td class="px-4 py-2">{{.OriginalURL}}</td>
            <td class="px-4 py-2">
              <div class="flex items-center space-x-2">
                <input type="text" id="new-name-{{.ID}}" value="{{.ShortURL}}" placeholder="Short URL" class="px-2 py-1 rounded-full border border-gray-300 focus:outline-none focus:ring-2 focus:ring-blue-300">
                <button onclick="updateLink('{{.ID}}')" class="px-3 py-1 bg-gradient-to-r from-green-400 to-blue-400 text-white rounded-full hover:from-green-500 hover:to-blue-500 focus:outline-none focus:ring-2 focus:ring-green-300 transition duration-300 ease-in-out transform hover:scale-105"><i class="fa fa-pen"></i></button>
              </div>
            </td>
            <td class="px-4 py-2"><button onclick="deleteLink('{{.ID}}')" class="px-3 py-1 bg-gradient-to-r from-red-400 to-pink-400 text-white rounded-full hover:from-red-500 hover:to-pink-500 focus:outline-none focus:ring-2 focus:ring-red-300 transition duration-300 ease-in-out transform hover:scale-105"><i class="fa fa-trash"></i> Delete</button></td>
          </tr>
          {{- end}}
        </tbody>
      </table>
    </div>
    <div class="flex justify-center mb-4"><small>Account ID: {{.userId}}</small></div>
  </div>
  <script>
    async function deleteLink(id) {
      const res = await fetch('/dashboard', {method: 'DELETE', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({id})});
      if (res.status >= 200 && res.status < 300) location.reload();
    }
  </script>
</body>
</html>
)html";

// Builds the records the page prints. The URLs contain & and angle brackets, so escaping has real
// work to do. UserID is set in each record although the page does not print it.
Value dashboardData(int rows) {
    std::vector<Value> links;
    links.reserve(rows);
    for (int i = 0; i < rows; ++i) {
        // The number is padded to fixed widths: row 42 gets an ID ending in 000000000042 and the
        // short name ab000042. The min in the short name keeps the unsigned subtraction from
        // wrapping once the number has more than six digits.
        std::string n = std::to_string(i);
        links.push_back(Value::record({
            {"ID", Value::text("0d7f3a2c-5b1e-4c9a-8f6d-" + std::string(12 - n.size(), '0') + n)},
            {"OriginalURL", Value::text("https://example.com/articles/" + n +
                                        "?utm_source=news&utm_medium=mail&ref=<home>")},
            {"ShortURL",
             Value::text("ab" + std::string(6 - std::min<std::size_t>(6, n.size()), '0') + n)},
            {"UserID", Value::text("")},
        }));
    }
    return Value::record(
        {{"links", Value::list(std::move(links))}, {"userId", Value::text("583231")}});
}

// Aborts if the page does not parse, as there would be nothing to measure. The set is moved out of
// the result, since returning the dereferenced value alone would copy it.
TemplateSet dashboardSet() {
    std::vector<std::pair<std::string, std::string>> files{{"dashboard.html", kDashboard}};
    auto set = TemplateSet::parse(files);
    if (!set) std::abort();
    return std::move(*set);
}

// A fresh output string each time, as a request handler has.
void BM_RenderDashboard1000Rows(benchmark::State& state) {
    const TemplateSet set = dashboardSet();
    const Value data = dashboardData(1000);
    std::size_t bytes = 0;
    // Read after the template and the data are built, so their allocations stay out of the figure.
    std::size_t before = allocations.load();
    for (auto _ : state) {
        // The string starts empty in each round, so the allocations made while it grows count
        // towards every render.
        std::string out;
        if (!set.render("dashboard.html", data, out)) std::abort();
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    // The library picks the number of iterations, so the total is divided by it to give the
    // allocations of one render.
    state.counters["allocs/render"] = benchmark::Counter(
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
    state.counters["output_bytes"] = static_cast<double>(bytes);
    // The data never changes, so the size of the last output stands for each of them.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_RenderDashboard1000Rows)->Unit(benchmark::kMicrosecond);

// The same into one buffer reused across renders.
void BM_RenderDashboard1000RowsReusedBuffer(benchmark::State& state) {
    const TemplateSet set = dashboardSet();
    const Value data = dashboardData(1000);
    std::string out;
    std::size_t before = allocations.load();
    for (auto _ : state) {
        // Clearing keeps the buffer's capacity in practice, so growth is paid for in the first
        // rounds and spreads thin over the rest. Compared with the benchmark above, the counter
        // then shows mostly what rendering itself allocates.
        out.clear();
        if (!set.render("dashboard.html", data, out)) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["allocs/render"] = benchmark::Counter(
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(out.size()) * state.iterations());
}
BENCHMARK(BM_RenderDashboard1000RowsReusedBuffer)->Unit(benchmark::kMicrosecond);

// Parsing and checking the page once, as start-up does.
void BM_ParseDashboard(benchmark::State& state) {
    // The file list is made once outside the loop. The parsed set is destroyed at the end of each
    // round, so the time includes freeing it.
    std::vector<std::pair<std::string, std::string>> files{{"dashboard.html", kDashboard}};
    for (auto _ : state) {
        auto set = TemplateSet::parse(files);
        benchmark::DoNotOptimize(set.has_value());
    }
}
BENCHMARK(BM_ParseDashboard)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies the program's main, which runs the benchmarks registered by the macros above.
BENCHMARK_MAIN();

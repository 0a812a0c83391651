// The click counting path of a redirect (QUORVO_CLICKS=1): the robot check of a browser's and a
// robot's User-Agent, and one count of a name already counted today, over 10,000 names taken in
// a random order as the load benchmark's redirects take them.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "clicks.h"

namespace {

using namespace quorvo;

constexpr std::string_view kBrowser =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kRobot =
    "Mozilla/5.0 (compatible; Discordbot/2.0; +https://discordapp.com)";

void BM_IsBotAgentBrowser(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(isBotAgent(kBrowser));
}
BENCHMARK(BM_IsBotAgentBrowser);

void BM_IsBotAgentRobot(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(isBotAgent(kRobot));
}
BENCHMARK(BM_IsBotAgentRobot);

// One count, the robot check of a browser's agent included, as the redirect makes it.
void BM_CountClick(benchmark::State& state) {
    constexpr int kNames = 10000;
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) names.push_back("s" + std::to_string(10000 + i).substr(1));
    std::vector<int> order(1 << 16);
    std::mt19937 random(42);
    for (int& i : order) i = static_cast<int>(random() % kNames);
    ClickCounter counter;
    for (const std::string& name : names) counter.count(name, false);
    std::size_t next = 0;
    for (auto _ : state) {
        counter.count(names[order[next++ & (order.size() - 1)]], isBotAgent(kBrowser));
    }
}
BENCHMARK(BM_CountClick);

}  // namespace

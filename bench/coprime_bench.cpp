// Time per coprimality test, over every partner 2..n-1 of each n in a window,
// for the program's test and for three yardsticks in the same loop: the plain
// step-by-step binary GCD, std::gcd and Euclid's remainder loop. The high
// window is where a complete run spends most of its time; the low window has
// shorter GCD loops. Read the ratios off one run: the machine is shared.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "baselines.hpp"
#include "search.hpp"

namespace {

constexpr std::uint32_t window_size = 30;

template <std::uint32_t (*Count)(std::uint32_t)>
void over_window(benchmark::State& state) {
  auto const first = static_cast<std::uint32_t>(state.range(0));
  std::uint64_t tests = 0;
  for (std::uint32_t n = first; n < first + window_size; ++n) {
    tests += n - 2;
  }
  for (auto _ : state) {
    for (std::uint32_t n = first; n < first + window_size; ++n) {
      std::uint32_t const count = Count(n);
      benchmark::DoNotOptimize(count);
    }
  }
  // Seconds per test, shown with its prefix: 15n is 15 ns a test.
  state.counters["per_test"] = benchmark::Counter(
      static_cast<double>(tests),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void windows(benchmark::internal::Benchmark* b) {
  b->ArgName("n")->Arg(999'000)->Arg(40'000)->Unit(benchmark::kMillisecond);
}

BENCHMARK(over_window<count_coprime_partners>)->Name("program")->Apply(windows);
BENCHMARK(over_window<count_partners_with<plain_is_coprime>>)->Name("plain")->Apply(windows);
BENCHMARK(over_window<count_partners_with<std_gcd_is_coprime>>)->Name("std_gcd")->Apply(windows);
BENCHMARK(over_window<count_partners_with<euclid_is_coprime>>)->Name("euclid")->Apply(windows);

}  // namespace

BENCHMARK_MAIN();

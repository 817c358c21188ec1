// Time per coprimality test, over every partner 2..n-1 of each n in a window
// of 30 numbers, for the program's test and for yardsticks in the same loop:
// the cascade kernel the program had before it chose its prefix from the raw
// arguments ("previous"), the older single-chain kernel, the plain
// step-by-step binary GCD, std::gcd and Euclid's remainder loop.
//
// Two windows are the headline: [999000, 999030), where a complete run spends
// most of its time, and [40000, 40030), with shorter GCD loops. The "range/"
// family times the program, single-chain and plain kernels over log-spaced
// windows from 1,000 to 999,000 for bench/plot-range.sh. The "chained/"
// family makes each test wait for the answer of the one before, so its time
// per test is one test's latency; free time over chained time is how many
// tests the core keeps in flight.
//
// The machine is shared and its speed drifts: take ratios from one run with
// --benchmark_enable_random_interleaving=true and several repetitions, so
// that short slices of each kernel alternate in one process.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "baselines.hpp"
#include "processor.hpp"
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
      std::uint32_t count = Count(n);
      benchmark::DoNotOptimize(count);
    }
  }
  // Seconds per test; Google Benchmark prints it with a prefix, as in
  // per_test=12.1445ns for 12.1 ns a test.
  state.counters["per_test"] = benchmark::Counter(
      static_cast<double>(tests),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void windows(benchmark::internal::Benchmark* b) {
  b->ArgName("n")->Arg(999'000)->Arg(40'000)->Unit(benchmark::kMillisecond);
}

// Thirteen windows, about four to a decade.
void log_spaced_windows(benchmark::internal::Benchmark* b) {
  b->ArgName("n")->Unit(benchmark::kMillisecond);
  for (std::int64_t const n : {1'000, 1'800, 3'200, 5'600, 10'000, 18'000, 32'000, 56'000, 100'000,
                               180'000, 320'000, 560'000, 999'000}) {
    b->Arg(n);
  }
}

constexpr auto program = count_coprime_partners;
constexpr auto previous = count_partners_with<previous_is_coprime>;
constexpr auto single_chain = count_partners_with<single_chain_is_coprime>;
constexpr auto plain = count_partners_with<plain_is_coprime>;

BENCHMARK(over_window<program>)->Name("program")->Apply(windows);
BENCHMARK(over_window<previous>)->Name("previous")->Apply(windows);
BENCHMARK(over_window<single_chain>)->Name("single_chain")->Apply(windows);
BENCHMARK(over_window<plain>)->Name("plain")->Apply(windows);
BENCHMARK(over_window<count_partners_with<std_gcd_is_coprime>>)->Name("std_gcd")->Apply(windows);
BENCHMARK(over_window<count_partners_with<euclid_is_coprime>>)->Name("euclid")->Apply(windows);

BENCHMARK(over_window<count_chained_with<is_coprime>>)->Name("chained/program")->Apply(windows);
BENCHMARK(over_window<count_chained_with<previous_is_coprime>>)->Name("chained/previous")->Apply(windows);
BENCHMARK(over_window<count_chained_with<single_chain_is_coprime>>)->Name("chained/single_chain")->Apply(windows);

BENCHMARK(over_window<program>)->Name("range/program")->Apply(log_spaced_windows);
BENCHMARK(over_window<single_chain>)->Name("range/single_chain")->Apply(log_spaced_windows);
BENCHMARK(over_window<plain>)->Name("range/plain")->Apply(log_spaced_windows);

}  // namespace

// BENCHMARK_MAIN, with the processor, compiler and setting in the context
// that every output format carries.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::AddCustomContext("processor", processor_description());
  benchmark::AddCustomContext("compiler", compiler_description());
  benchmark::AddCustomContext("setting", TOTIENT_SETTING);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

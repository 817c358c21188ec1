// Time per coprimality test, over every partner 2..n-1 of each n in a window
// (bench/windows.hpp), for the program's test and for yardsticks in the same
// loop: the previous kernel (bench/previous_coprime.hpp), the older
// single-chain kernel, the plain step-by-step binary GCD, std::gcd and
// Euclid's remainder loop. Each benchmark is named KERNEL/WINDOW, and the
// context (JSON, or the console's first lines) gives each window's numbers.
//
// The headline windows are high, middle and low. The "range/" family times
// the program, single-chain and plain kernels over the log-spaced range
// windows, named range/KERNEL/FIRST, for bench/lab plot. The "chained/"
// family makes each test wait for the answer of the one before, so its time
// per test is one test's latency; free time over chained time is how many
// tests the core keeps in flight. The counter per_test is seconds per test.
//
// The machine is shared and its speed drifts: take ratios from one run with
// --benchmark_enable_random_interleaving=true and several repetitions, so
// that short slices of each kernel alternate in one process.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "baselines.hpp"
#include "processor.hpp"
#include "search.hpp"
#include "windows.hpp"

namespace {

using Count = std::uint32_t (*)(std::uint32_t);

void over_window(benchmark::State& state, Count count, Window w) {
  for (auto _ : state) {
    for (std::uint32_t n = w.first; n < w.first + w.numbers; ++n) {
      std::uint32_t partners = count(n);
      benchmark::DoNotOptimize(partners);
    }
  }
  // Seconds per test; Google Benchmark prints it with a prefix, as in
  // per_test=12.1445ns for 12.1 ns a test.
  state.counters["per_test"] =
      benchmark::Counter(static_cast<double>(tests_in(w)),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct Kernel {
  char const* name;
  Count count;
};

void add(std::string const& name, Count count, Window w) {
  benchmark::RegisterBenchmark(name.c_str(), over_window, count, w)->Unit(benchmark::kMillisecond);
}

void register_benchmarks() {
  Kernel const headline[] = {
      {"program", count_coprime_partners},
      {"previous", count_partners_with<previous_is_coprime>},
      {"single_chain", count_partners_with<single_chain_is_coprime>},
      {"plain", count_partners_with<plain_is_coprime>},
      {"std_gcd", count_partners_with<std_gcd_is_coprime>},
      {"euclid", count_partners_with<euclid_is_coprime>},
  };
  Kernel const chained[] = {
      {"program", count_chained_with<is_coprime>},
      {"previous", count_chained_with<previous_is_coprime>},
      {"single_chain", count_chained_with<single_chain_is_coprime>},
  };
  for (Window const& w : headline_windows) {
    for (Kernel const& k : headline) {
      add(std::string(k.name) + "/" + w.name, k.count, w);
    }
  }
  for (Window const& w : headline_windows) {
    for (Kernel const& k : chained) {
      add(std::string("chained/") + k.name + "/" + w.name, k.count, w);
    }
  }
  for (Kernel const& k : {headline[0], headline[2], headline[3]}) {
    for (std::uint32_t const first : range_firsts) {
      add(std::string("range/") + k.name + "/" + std::to_string(first), k.count, range_window(first));
    }
  }
}

void add_windows_to_context() {
  for (Window const& w : headline_windows) {
    char numbers[80];
    std::snprintf(numbers, sizeof numbers, "[%u, %u), %llu tests", w.first, w.first + w.numbers,
                  static_cast<unsigned long long>(tests_in(w)));
    benchmark::AddCustomContext(std::string("window ") + w.name, numbers);
  }
  benchmark::AddCustomContext("window range/FIRST", "[FIRST, FIRST + 30)");
}

}  // namespace

// BENCHMARK_MAIN, with the processor, compiler and setting in the context
// that every output format carries.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Google Benchmark's own flags are read above; anything left is wrong.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    std::fprintf(stderr, "usage: %s [--benchmark_... flags, see --help]\n", argv[0]);
    return 2;
  }
  benchmark::AddCustomContext("processor", processor_description());
  benchmark::AddCustomContext("compiler", compiler_description());
  benchmark::AddCustomContext("setting", TOTIENT_SETTING);
  add_windows_to_context();
  register_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// What limits the coprimality test, in processor cycles: one Stein step's
// latency, one test's latency, and one test's time when consecutive tests are
// free to overlap, each against a clock calibrated in the same process by a
// chain of dependent ADDs (one cycle each on every x86-64 core in use). This
// machine gives no performance counters, so cycles are read off that clock.
// It also counts the steps the headline windows' pairs take.
//
//   build/release/totient-step-latency [rounds]   (default 11)
//
// Every figure is measured once a round, in turn, and the median over rounds
// is printed; cycle figures divide each time by the same round's ADD time.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "baselines.hpp"
#include "search.hpp"

namespace {

#if defined(__x86_64__)

constexpr int chain_length = 1'000'000;

using Clock = std::chrono::steady_clock;

double nanoseconds_since(Clock::time_point started) {
  return std::chrono::duration<double, std::nano>(Clock::now() - started).count();
}

// A chain of dependent ADDs: ns per ADD is ns per cycle.
double ns_per_add() {
  std::uint32_t value = 0;
  std::uint32_t const one = 1;
  auto const started = Clock::now();
  for (int i = 0; i < chain_length / 100; ++i) {
    asm(".rept 100\n\tadd {%1, %0|%0, %1}\n\t.endr" : "+r"(value) : "r"(one));
  }
  double const ns = nanoseconds_since(started);
  asm volatile("" : : "r"(value));
  return ns / chain_length;
}

// The program's step with BSF in place of TZCNT, as a processor without BMI1
// runs the program's bytes.
void stein_step_bsf(std::uint32_t& x, std::uint32_t& y) {
  std::uint32_t back = 0;
  std::uint32_t distance = 0;
  std::uint32_t zeros = 0;
  asm("mov {%[y], %[back]|%[back], %[y]}\n\t"
      "sub {%[x], %[back]|%[back], %[x]}\n\t"
      "bsf {%[back], %[zeros]|%[zeros], %[back]}\n\t"
      "mov {%[x], %[distance]|%[distance], %[x]}\n\t"
      "sub {%[y], %[distance]|%[distance], %[y]}\n\t"
      "cmovb {%[back], %[distance]|%[distance], %[back]}\n\t"
      "cmovb {%[x], %[y]|%[y], %[x]}\n\t"
      "shr {%%cl, %[distance]|%[distance], cl}"
      : [back] "=&r"(back), [distance] "=&r"(distance), [zeros] "=&c"(zeros), [y] "+r"(y)
      : [x] "r"(x)
      : "cc");
  x = distance;
}

// Steps chained on themselves: each step's input is the one before's output.
// Whatever the values (a finished pair stays where it is), the processor
// cannot start a step before the last one's result is there.
template <void (*Step)(std::uint32_t&, std::uint32_t&)>
double ns_per_step() {
  std::uint32_t x = 699'051;
  std::uint32_t y = 349'525;
  auto const started = Clock::now();
  for (int i = 0; i < chain_length / 10; ++i) {
#pragma GCC unroll 10
    for (int k = 0; k < 10; ++k) {
      Step(x, y);
    }
  }
  double const ns = nanoseconds_since(started);
  asm volatile("" : : "r"(x), "r"(y));
  return ns / chain_length;
}

using Count = std::uint32_t (*)(std::uint32_t);

// ns per test over every partner of a window of 30 numbers from first.
double ns_per_test(Count count, std::uint32_t first) {
  std::uint64_t tests = 0;
  std::uint32_t sum = 0;
  auto const started = Clock::now();
  for (std::uint32_t n = first; n < first + 30; ++n) {
    sum += count(n);
    tests += n - 2;
  }
  double const ns = nanoseconds_since(started);
  asm volatile("" : : "r"(sum));
  return ns / static_cast<double>(tests);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The steps the odd pairs of a window take (partners whose odd parts go
// into the GCD), and the share of them that go on past the prefix. The
// kernel takes its prefix row from the width of the raw n | j, that is the
// width of n, since j < n.
struct Steps {
  double mean;
  double past_prefix;
};

Steps window_steps(std::uint32_t first) {
  std::uint64_t pairs = 0;
  std::uint64_t steps = 0;
  std::uint64_t past = 0;
  for (std::uint32_t n = first; n < first + 30; ++n) {
    for (std::uint32_t j = 2; j < n; ++j) {
      if (((n | j) & 1U) == 0) {
        continue;
      }
      std::uint32_t const x = n >> std::countr_zero(n);
      std::uint32_t const y = j >> std::countr_zero(j);
      int const s = steps_to_decide(x, y);
      int length = 0;
      for (auto const& row : prefix_table) {
        if (static_cast<int>(std::bit_width(n | j)) < row.width_below) {
          length = row.steps;
          break;
        }
      }
      ++pairs;
      steps += static_cast<std::uint64_t>(s);
      past += s > length ? 1 : 0;
    }
  }
  return {static_cast<double>(steps) / static_cast<double>(pairs),
          static_cast<double>(past) / static_cast<double>(pairs)};
}

// One kernel in one window, its tests free to overlap and chained.
struct TestCase {
  char const* name;
  Count free;
  Count chained;
  std::uint32_t first;
};

#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(__x86_64__)
  int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  constexpr auto program = count_coprime_partners;
  constexpr auto single_chain = count_partners_with<single_chain_is_coprime>;
  TestCase const cases[] = {
      {"program, high [999000, 999030)", program, count_chained_with<is_coprime>, 999'000},
      {"program, low [40000, 40030)", program, count_chained_with<is_coprime>, 40'000},
      {"single-chain, high", single_chain, count_chained_with<single_chain_is_coprime>, 999'000},
      {"single-chain, low", single_chain, count_chained_with<single_chain_is_coprime>, 40'000},
  };
  constexpr std::size_t case_count = std::size(cases);

  // Cycles a round: the TZCNT step, the BSF step, then free, chained and
  // chained over free for each case.
  std::vector<double> ghz;
  std::vector<double> tzcnt_step;
  std::vector<double> bsf_step;
  std::vector<std::vector<double>> free_cycles(case_count);
  std::vector<std::vector<double>> chained_cycles(case_count);
  std::vector<std::vector<double>> in_flight(case_count);
  for (int round = 0; round < rounds; ++round) {
    double const cycle = ns_per_add();
    ghz.push_back(1.0 / cycle);
    tzcnt_step.push_back(ns_per_step<stein_step_x86>() / cycle);
    bsf_step.push_back(ns_per_step<stein_step_bsf>() / cycle);
    for (std::size_t c = 0; c < case_count; ++c) {
      double const free = ns_per_test(cases[c].free, cases[c].first);
      double const chained = ns_per_test(cases[c].chained, cases[c].first);
      free_cycles[c].push_back(free / cycle);
      chained_cycles[c].push_back(chained / cycle);
      in_flight[c].push_back(chained / free);
    }
  }
  std::printf("clock, from a chain of dependent ADDs: %.2f GHz; medians of %d rounds\n", median(ghz), rounds);
  std::printf("one step chained on itself: %.2f cycles with TZCNT (the program's), %.2f with BSF\n",
              median(tzcnt_step), median(bsf_step));
  for (std::uint32_t const first : {999'000U, 40'000U}) {
    Steps const w = window_steps(first);
    std::printf("odd pairs of [%u, %u): %.2f steps on average, %.1f%% of them past the prefix\n", first,
                first + 30, w.mean, 100.0 * w.past_prefix);
  }
  std::printf("%-32s %13s %13s %15s\n", "cycles per test", "free", "chained", "tests in flight");
  for (std::size_t c = 0; c < case_count; ++c) {
    std::printf("%-32s %13.1f %13.1f %15.2f\n", cases[c].name, median(free_cycles[c]), median(chained_cycles[c]),
                median(in_flight[c]));
  }
  return 0;
#else
  (void)argc;
  (void)argv;
  std::puts("the latency figures are measured on x86-64 only");
  return 0;
#endif
}

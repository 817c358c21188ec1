// Two versions of the kernel's header, A and B, compiled into one program in
// namespaces of their own and timed against each other in one process, at
// eight code positions. Code position alone moves a loop's speed by several
// per cent here, more than the change between two kernels may be, so a ratio
// taken at one position says little: this takes it at eight.
//
// Each version's partner count is built eight times, with 0, 8, ..., 56
// bytes of padding before its loops in a function aligned to 64 bytes.
// Slices of one version at one position over one window (40 to 60 ms)
// alternate with the other version at the same position, the order swapped
// every round. Printed per window: the median over positions of the median
// over rounds of A / B time per test (above 1: B is faster), the lowest and
// highest position's median, each version's ns per test (median over
// positions, and the lowest and highest position's, which show what position
// alone does), and A / B at each position. Every count must match between A
// and B, or it stops. Built and run by bench/compare-headers.sh, which says
// how; it passes the setting, and the first lines name the processor.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "processor.hpp"

namespace version_a {
#include HEADER_A
}
#undef TOTIENT_ASM_STEP
namespace version_b {
#include HEADER_B
}

namespace {

using Count = std::uint32_t (*)(std::uint32_t, std::uint32_t);

// The partner counts of the numbers first .. last - 1, with Padding bytes
// jumped over before the loops, so that each instantiation's loops sit at
// another offset from a 64-byte line.
template <int Padding, bool B>
[[gnu::noinline, gnu::aligned(64)]] std::uint32_t counts_placed(std::uint32_t first, std::uint32_t last) {
  if constexpr (Padding > 0) {
    asm volatile("jmp 1f\n\t.skip %c0, 0xcc\n1:" : : "i"(Padding));
  }
  std::uint32_t total = 0;
  for (std::uint32_t n = first; n < last; ++n) {
    std::uint32_t count = 1;
    for (std::uint32_t j = 2; j < n; ++j) {
      count += static_cast<std::uint32_t>(B ? version_b::is_coprime(n, j) : version_a::is_coprime(n, j));
    }
    total += count;
  }
  return total;
}

template <bool B, int... I>
std::vector<Count> placed(std::integer_sequence<int, I...> /*positions*/) {
  return {counts_placed<I * 8, B>...};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t const m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Window {
  char const* name;
  std::uint32_t first;
  std::uint32_t numbers;  // a slice of 40 to 60 ms
};

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  print_where_measured();
  auto const a = placed<false>(std::make_integer_sequence<int, 8>{});
  auto const b = placed<true>(std::make_integer_sequence<int, 8>{});
  Window const windows[] = {{"high", 999'000, 4}, {"middle", 300'000, 14}, {"low", 40'000, 100}};
  std::printf("A / B time per test, medians of %d rounds; A ns and B ns: median (lowest to highest) over positions\n",
              rounds);
  std::printf("%-7s %-16s %9s %17s %22s %22s   A / B at each position\n", "window", "numbers", "A / B",
              "positions' range", "A ns", "B ns");
  for (auto const& w : windows) {
    double tests = 0;
    for (std::uint32_t n = w.first; n < w.first + w.numbers; ++n) {
      tests += n - 2;
    }
    std::vector<double> ratios;
    std::vector<double> a_ns;
    std::vector<double> b_ns;
    for (std::size_t p = 0; p < a.size(); ++p) {
      std::vector<double> r;
      std::vector<double> times[2];
      for (int round = 0; round < rounds; ++round) {
        double ns[2] = {};
        std::uint32_t total[2] = {};
        for (int turn = 0; turn < 2; ++turn) {
          int const which = (round + turn) % 2;
          auto const started = std::chrono::steady_clock::now();
          total[which] = (which == 0 ? a[p] : b[p])(w.first, w.first + w.numbers);
          std::chrono::duration<double, std::nano> const took = std::chrono::steady_clock::now() - started;
          ns[which] = took.count() / tests;
        }
        if (total[0] != total[1]) {
          std::printf("the counts differ over %s: %u against %u\n", w.name, total[0], total[1]);
          return 1;
        }
        r.push_back(ns[0] / ns[1]);
        times[0].push_back(ns[0]);
        times[1].push_back(ns[1]);
      }
      ratios.push_back(median(r));
      a_ns.push_back(median(times[0]));
      b_ns.push_back(median(times[1]));
    }
    auto const [a_low, a_high] = std::minmax_element(a_ns.begin(), a_ns.end());
    auto const [b_low, b_high] = std::minmax_element(b_ns.begin(), b_ns.end());
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, "[%u, %u)", w.first, w.first + w.numbers);
    std::printf("%-7s %-16s %9.3f %8.3f .. %5.3f %7.2f (%5.2f to %5.2f) %7.2f (%5.2f to %5.2f)  ", w.name, numbers,
                median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), median(a_ns), *a_low, *a_high, median(b_ns),
                *b_low, *b_high);
    for (double const x : ratios) {
      std::printf(" %.3f", x);
    }
    std::printf("\n");
  }
  return 0;
}

// The program's kernel (is_coprime) against the cascade kernel it replaced
// (previous_is_coprime, bench/baselines.hpp), each at eight code positions,
// in one process. Code position alone moves a loop's speed by several per
// cent here, more than the change between two kernels may be, so a ratio
// taken at one position says little: this takes it at eight.
//
// Each kernel's partner count is built eight times, with 0, 8, ..., 56 bytes
// of padding before the partner loop in a function aligned to 64 bytes
// (count_partners_placed). Slices of 40 to 55 ms, one kernel at one position
// over one window, alternate the two kernels at the same position, the
// order swapped every round; a round covers three windows at eight positions,
// about 2.5 s. Printed per window: the median over positions of the median
// over rounds of previous / new time per test (above 1: the new kernel is
// faster), its spread across positions (the lowest and highest position's
// median), and each kernel's ns per test (median and spread over positions,
// which show what position alone does). Every count of every slice must
// equal the previous kernel's count, or it aborts.
// While the program's kernel is still the cascade kernel, the two are the
// same code at different addresses, and the ratios are the harness's noise.
//
//   build/release/totient-kernel-positions [rounds]   (default 11: about 30 s)

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "baselines.hpp"
#include "search.hpp"

namespace {

using Count = std::uint32_t (*)(std::uint32_t);
using Clock = std::chrono::steady_clock;

constexpr int position_step = 8;
constexpr std::size_t position_count = 8;

template <int (*Test)(std::uint32_t, std::uint32_t), int... I>
std::array<Count, sizeof...(I)> placed(std::integer_sequence<int, I...> /*positions*/) {
  return {count_partners_placed<Test, I * position_step>...};
}

// Consecutive numbers from first; the count makes each slice 40 to 55 ms.
struct Window {
  char const* name;
  std::uint32_t first;
  std::uint32_t numbers;
};

constexpr Window windows[] = {
    {"high", 999'000, 4},
    {"middle", 300'000, 14},
    {"low", 40'000, 100},
};

std::vector<std::uint32_t> counts_of(Count count, Window const& w) {
  std::vector<std::uint32_t> counts;
  for (std::uint32_t n = w.first; n < w.first + w.numbers; ++n) {
    counts.push_back(count(n));
  }
  return counts;
}

// ns per test over the window; aborts if any count differs from expected.
double ns_per_test(Count count, Window const& w, std::vector<std::uint32_t> const& expected) {
  std::array<std::uint32_t, 128> counts{};
  std::uint64_t tests = 0;
  auto const started = Clock::now();
  for (std::uint32_t i = 0; i < w.numbers; ++i) {
    counts[i] = count(w.first + i);
  }
  std::chrono::duration<double, std::nano> const took = Clock::now() - started;
  for (std::uint32_t i = 0; i < w.numbers; ++i) {
    if (counts[i] != expected[i]) {
      std::fprintf(stderr, "count of %u: %u, the previous kernel's is %u\n", w.first + i, counts[i], expected[i]);
      std::abort();
    }
    tests += w.first + i - 2;
  }
  return took.count() / static_cast<double>(tests);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t const half = v.size() / 2;
  return v.size() % 2 == 1 ? v[half] : (v[half - 1] + v[half]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  auto const positions = std::make_integer_sequence<int, position_count>{};
  std::array<Count, position_count> const fresh = placed<is_coprime>(positions);
  std::array<Count, position_count> const previous = placed<previous_is_coprime>(positions);
  constexpr std::size_t window_count = std::size(windows);
  static_assert(windows[window_count - 1].numbers <= 128, "ns_per_test keeps at most 128 counts");

  std::vector<std::vector<std::uint32_t>> expected;
  for (auto const& w : windows) {
    expected.push_back(counts_of(count_partners_with<previous_is_coprime>, w));
  }
  // [window][position]: one figure a round.
  using Series = std::array<std::array<std::vector<double>, position_count>, window_count>;
  Series fresh_ns;
  Series previous_ns;
  Series ratio;
  for (int round = -1; round < rounds; ++round) {  // round -1 warms up and is not kept
    for (std::size_t w = 0; w < window_count; ++w) {
      for (std::size_t p = 0; p < position_count; ++p) {
        double fresh_time = 0;
        double previous_time = 0;
        if (round % 2 == 0) {
          fresh_time = ns_per_test(fresh[p], windows[w], expected[w]);
          previous_time = ns_per_test(previous[p], windows[w], expected[w]);
        } else {
          previous_time = ns_per_test(previous[p], windows[w], expected[w]);
          fresh_time = ns_per_test(fresh[p], windows[w], expected[w]);
        }
        if (round >= 0) {
          fresh_ns[w][p].push_back(fresh_time);
          previous_ns[w][p].push_back(previous_time);
          ratio[w][p].push_back(previous_time / fresh_time);
        }
      }
    }
  }

  std::printf("previous / new time per test, medians of %d rounds; counts of both kernels agree\n", rounds);
  for (std::size_t w = 0; w < window_count; ++w) {
    Window const& win = windows[w];
    std::vector<double> by_position;
    std::vector<double> fresh_by_position;
    std::vector<double> previous_by_position;
    for (std::size_t p = 0; p < position_count; ++p) {
      by_position.push_back(median(ratio[w][p]));
      fresh_by_position.push_back(median(fresh_ns[w][p]));
      previous_by_position.push_back(median(previous_ns[w][p]));
    }
    auto const [low, high] = std::minmax_element(by_position.begin(), by_position.end());
    auto const [fresh_low, fresh_high] = std::minmax_element(fresh_by_position.begin(), fresh_by_position.end());
    auto const [previous_low, previous_high] =
        std::minmax_element(previous_by_position.begin(), previous_by_position.end());
    std::printf("%-6s [%u, %u): previous / new %.3f (positions %.3f to %.3f)\n", win.name, win.first,
                win.first + win.numbers, median(by_position), *low, *high);
    std::printf("       ns a test: new %.2f (positions %.2f to %.2f), previous %.2f (%.2f to %.2f)\n",
                median(fresh_by_position), *fresh_low, *fresh_high, median(previous_by_position), *previous_low,
                *previous_high);
    std::printf("       previous / new by padding:");
    for (std::size_t p = 0; p < position_count; ++p) {
      std::printf(" %zu:%.3f", p * position_step, by_position[p]);
    }
    std::printf("\n");
  }
  return 0;
}

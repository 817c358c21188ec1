#pragma once

// The hand-written timing of the lab, for what Google Benchmark cannot
// measure: a kernel at several code positions, each pass over a window
// checked count by count. Code position alone moves a loop's speed by several
// per cent here, more than the change between two kernels may be, so a
// comparison of two kernels is taken at every position and summed up by the
// median over positions of the median over rounds.

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "totient.hpp"
#include "windows.hpp"

using Clock = std::chrono::steady_clock;

inline double nanoseconds_since(Clock::time_point started) {
  return std::chrono::duration<double, std::nano>(Clock::now() - started).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  std::size_t const half = v.size() / 2;
  return v.size() % 2 == 1 ? v[half] : (v[half - 1] + v[half]) / 2;
}

// As many threads as this process may run on: its CPU affinity, which taskset
// narrows, not the machine's core count.
inline unsigned usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

inline std::vector<std::uint32_t> expected_counts(Window const& w) {
  std::vector<std::uint32_t> counts;
  for (std::uint32_t n = w.first; n < w.first + w.numbers; ++n) {
    counts.push_back(totient(n));
  }
  return counts;
}

using Test = int (*)(std::uint32_t, std::uint32_t);

// A count of the partners 1..n coprime to n, in the form of the program's
// count_coprime_partners, which main calls for every n.
using PlacedCount = std::uint32_t (*)(std::uint32_t n);

// The partner count of n as the program counts, but with Test for
// is_coprime, in a function aligned to 64 bytes whose loop starts Padding
// bytes later: instances with different paddings put the same loop at
// different code positions. The padding is jumped over once a call, never
// run.
template <Test test, int Padding>
[[gnu::noinline, gnu::aligned(64)]] std::uint32_t counts_placed(std::uint32_t n) {
#if defined(__x86_64__)
  if constexpr (Padding > 0) {
    asm volatile("jmp 1f\n\t.skip %c0, 0xcc\n1:" : : "i"(Padding));
  }
#endif
  std::uint32_t count = 1;
  for (std::uint32_t j = 2; j < n; ++j) {
    count += static_cast<std::uint32_t>(test(n, j));
  }
  return count;
}

// Eight code positions, 8 bytes apart, across one 64-byte line.
inline constexpr int position_step = 8;
inline constexpr std::size_t position_count = 8;

template <Test test, int... I>
std::vector<PlacedCount> placed_at(std::integer_sequence<int, I...> /*positions*/) {
  return {counts_placed<test, I * position_step>...};
}

// Test's partner count at each of the code positions.
template <Test test>
std::vector<PlacedCount> placed_counts() {
  return placed_at<test>(std::make_integer_sequence<int, static_cast<int>(position_count)>{});
}

// ns per test of one pass of count over the window, passes times; stops the
// program (status 1) if a count is not the expected one, naming who.
inline double checked_ns_per_test(PlacedCount count, Window const& w, std::vector<std::uint32_t> const& expected,
                                  char const* who, int passes = 1) {
  std::vector<std::uint32_t> counts(w.numbers);
  auto const started = Clock::now();
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t i = 0; i < w.numbers; ++i) {
      counts[i] = count(w.first + i);
    }
  }
  double const ns = nanoseconds_since(started);
  for (std::uint32_t i = 0; i < w.numbers; ++i) {
    if (counts[i] != expected[i]) {
      std::printf("%s counts %u partners of %u coprime, not %u\n", who, counts[i], w.first + i, expected[i]);
      std::exit(1);
    }
  }
  return ns / static_cast<double>(tests_in(w) * static_cast<std::uint64_t>(passes));
}

// The order of a pair in a round: the first of the two goes first in even
// rounds at even positions, so that neither always runs first, nor after the
// same thing, at any position.
constexpr bool first_goes_first(int round, std::size_t position) {
  return (static_cast<std::size_t>(round) + position) % 2 == 0;
}

// A kernel's partner count at each code position.
struct Contender {
  char const* name;
  std::vector<PlacedCount> at;  // one count a code position
};

// ns per test of two contenders, a and b, [position][round].
struct PairTimes {
  std::vector<std::vector<double>> a;
  std::vector<std::vector<double>> b;
};

// One round of a against b over the window: at each position, one slice of
// a and one of b in adjacent passes, in the order first_goes_first gives,
// added to times. Every count is checked.
inline void time_pair_round(Contender const& a, Contender const& b, Window const& w,
                            std::vector<std::uint32_t> const& expected, int round, PairTimes& times, int passes = 1) {
  times.a.resize(a.at.size());
  times.b.resize(b.at.size());
  for (std::size_t p = 0; p < a.at.size(); ++p) {
    if (first_goes_first(round, p)) {
      times.a[p].push_back(checked_ns_per_test(a.at[p], w, expected, a.name, passes));
      times.b[p].push_back(checked_ns_per_test(b.at[p], w, expected, b.name, passes));
    } else {
      times.b[p].push_back(checked_ns_per_test(b.at[p], w, expected, b.name, passes));
      times.a[p].push_back(checked_ns_per_test(a.at[p], w, expected, a.name, passes));
    }
  }
}

// The median over rounds of top / bottom at each position, from times taken
// in the same rounds.
inline std::vector<double> ratio_by_position(std::vector<std::vector<double>> const& top,
                                             std::vector<std::vector<double>> const& bottom) {
  std::vector<double> ratios;
  for (std::size_t p = 0; p < top.size(); ++p) {
    std::vector<double> by_round;
    for (std::size_t r = 0; r < top[p].size(); ++r) {
      by_round.push_back(top[p][r] / bottom[p][r]);
    }
    ratios.push_back(median(by_round));
  }
  return ratios;
}

// The median over rounds at each position.
inline std::vector<double> median_by_position(std::vector<std::vector<double>> const& times) {
  std::vector<double> medians;
  for (auto const& by_round : times) {
    medians.push_back(median(by_round));
  }
  return medians;
}

// A figure across positions: the median, and the lowest and highest.
struct Spread {
  double median;
  double lowest;
  double highest;
};

inline Spread spread_of(std::vector<double> const& by_position) {
  auto const [low, high] = std::minmax_element(by_position.begin(), by_position.end());
  return {median(by_position), *low, *high};
}

#pragma once

// The windows of n that the lab times and counts, each a run of numbers
// whose partners 2..n-1 are all tested: the headline windows high, middle
// and low, the callgrind windows, the width windows for each bit width of n,
// the width classes of the instruction budget, and the log-spaced range
// windows. Every tool takes its windows from here and prints each one's
// numbers, so that figures from two tools over "high" are over the same
// tests; totient-windows prints them all by name for the scripts.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

#include "search.hpp"

struct Window {
  char const* name;
  std::uint32_t first;
  std::uint32_t numbers;
};

// A complete run tests the partners of every n below this.
inline constexpr auto run_bound = static_cast<std::uint32_t>(search_bound);

// About four million tests each, 20 to 50 ms a pass: high, where a complete
// run spends most of its time (20-bit n); middle (19 bits); low (16 bits,
// shorter GCD loops).
inline constexpr Window high_window{"high", 999'000, 4};
inline constexpr Window middle_window{"middle", 300'000, 14};
inline constexpr Window low_window{"low", 40'000, 100};
inline constexpr Window headline_windows[] = {high_window, middle_window, low_window};

// Where bench/lab counts counts every kernel's instructions, 30
// numbers each (about 30 and 1.2 million tests) from the first numbers of
// the high and low windows.
inline constexpr Window callgrind_windows[] = {{"callgrind-high", high_window.first, 30},
                                               {"callgrind-low", low_window.first, 30}};

// The tests a window makes: the partners 2..n-1 of each of its numbers.
constexpr std::uint64_t tests_in(Window const& w) {
  std::uint64_t tests = 0;
  for (std::uint64_t n = w.first; n < std::uint64_t{w.first} + w.numbers; ++n) {
    tests += n > 2 ? n - 2 : 0;
  }
  return tests;
}

// "high [999000, 999004)".
inline std::string window_label(Window const& w) {
  char label[64];
  std::snprintf(label, sizeof label, "%s [%u, %u)", w.name, w.first, w.first + w.numbers);
  return label;
}

// The narrowest and widest n the width windows cover: the partners of a
// complete run have 2 to 20 bits, and below 8 bits a window is too short to
// time.
inline constexpr int narrowest_width = 8;
inline constexpr int widest_width = std::bit_width(run_bound - 1);

inline constexpr char const* width_names[] = {"width-8",  "width-9",  "width-10", "width-11", "width-12",
                                              "width-13", "width-14", "width-15", "width-16", "width-17",
                                              "width-18", "width-19", "width-20"};
static_assert(std::size(width_names) == widest_width - narrowest_width + 1);

// The window for n of the given width: for 20 bits the high window's numbers;
// below it, numbers from the middle of the width, 3 * 2^(bits - 2), plus one
// so that the first is not a number whose odd part is 3, enough of them for
// about a million tests, at least 4 and at most a quarter of the width's
// numbers.
constexpr Window width_window(int bits) {
  char const* const name = width_names[bits - narrowest_width];
  if (bits == widest_width) {
    return {name, high_window.first, high_window.numbers};
  }
  std::uint32_t const first = (3U << (bits - 2)) + 1;
  std::uint32_t numbers = 1'000'000 / first;
  numbers = numbers < 4 ? 4 : numbers;
  std::uint32_t const most = 1U << (bits - 3);
  return {name, first, numbers < most ? numbers : most};
}

// The share of a complete run's tests whose n has the given width.
constexpr double run_share(int bits) {
  // The partners of every n below bound: 1 + 2 + ... + (bound - 3).
  auto const tests_below = [](std::uint64_t bound) { return bound < 3 ? 0 : (bound - 3) * (bound - 2) / 2; };
  std::uint64_t const low = std::uint64_t{1} << (bits - 1);
  std::uint64_t high = std::uint64_t{1} << bits;
  high = high < run_bound ? high : run_bound;
  return static_cast<double>(tests_below(high) - tests_below(low)) / static_cast<double>(tests_below(run_bound));
}

// The width classes that the speed guards (tests/speed/counts.py) count: every n
// of the width below the bound, [low, high), from low by an odd stride that
// leaves about two million tests, and at least 20 n.
struct WidthClass {
  int bits;
  std::uint32_t low;
  std::uint32_t high;
  std::uint32_t stride;
};

constexpr WidthClass width_class(int bits) {
  std::uint32_t const low = 1U << (bits - 1);
  std::uint32_t high = 1U << bits;
  high = high < run_bound ? high : run_bound;
  std::uint64_t const tests = std::uint64_t{high - low} * (high + low - 5) / 2;
  auto stride = static_cast<std::uint32_t>((tests + 1'999'999) / 2'000'000);
  stride = stride < (high - low) / 20 ? stride : (high - low) / 20;
  if (stride > 1 && stride % 2 == 0) {
    --stride;
  }
  return {bits, low, high, stride};
}

// Thirteen windows of 30 numbers from 1,000 to 999,000, about four to a
// decade, for the picture of time per test against n.
inline constexpr std::uint32_t range_firsts[] = {1'000,  1'800,   3'200,   5'600,   10'000,  18'000, 32'000,
                                                 56'000, 100'000, 180'000, 320'000, 560'000, 999'000};
constexpr Window range_window(std::uint32_t first) { return {"range", first, 30}; }

#pragma once

#include <cstdint>

#include "coprime.hpp"

// The shipped program examines every n below search_bound, with a progress
// line every progress_interval. The lab's tools read the same constants; the
// test builds of src/main.cpp give it smaller ones at compile time.
inline constexpr std::int32_t search_bound = 1'000'000;
inline constexpr std::int32_t progress_interval = 10'000;

// The count of partners 1..n that share no factor with n, i.e. the totient of
// n for n >= 1, found by testing every partner 2..n-1 afresh; the partner 1
// is the count's start and n itself is never tested. Kept out of line, as
// main calls it for every n, so that the speed guards count this function
// alone and hold it to the one the program runs: g++ would expand the plain
// step's loop into main.
[[gnu::noinline]] constexpr std::uint32_t count_coprime_partners(std::uint32_t n) {
  std::uint32_t count = 1;
  for (std::uint32_t j = 2; j < n; ++j) {
    count += static_cast<std::uint32_t>(is_coprime(n, j));
  }
  return count;
}

// The number with the largest ratio n / count seen so far. Starts below any
// real ratio, so the first number examined replaces it.
struct Best {
  std::int32_t number = 0;
  double ratio = 0.0;
};

// Keeps n only when its ratio is strictly larger. The ratio depends only on
// which primes divide n, and n and count are exact doubles, so equal ratios
// give identical doubles and the smaller n keeps the place on a tie.
constexpr Best keep_best(Best best, std::int32_t n, std::uint32_t count) {
  double const ratio = static_cast<double>(n) / static_cast<double>(count);
  if (ratio > best.ratio) {
    return Best{n, ratio};
  }
  return best;
}

#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

// gcd and is_coprime by Stein's binary method: shifts, subtractions,
// comparisons and trailing-zero counts, never a division; exact for every pair
// of 32-bit arguments. Defined here, constexpr, so that the search loop
// expands the whole test in place and the tests can check it at compile time.
// The measured reasons for each choice below are in the README, Performance.

// The trailing zero bits of a non-zero x, as one TZCNT on every compiler and
// setting (for baseline x86-64 clang picks BSF, a cycle slower a step on Zen
// 3). Processors without TZCNT run its bytes as BSF, which gives the same
// count for a non-zero x. The destination is zeroed first because BSF, and
// TZCNT on some Intel cores, wait for its old value, which would tie each test
// to the one before.
[[gnu::always_inline]] constexpr int trailing_zeros(std::uint32_t x) {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    std::uint32_t count = 0;
    asm("xor {%0, %0|%0, %0}\n\ttzcnt {%1, %0|%0, %1}" : "=&r"(count) : "r"(x) : "cc");
    return static_cast<int>(count);
  }
#endif
  return std::countr_zero(x);
}

// One step of Stein's method on a pair whose members are each odd or zero:
//   (x, y) -> (|x - y| >> tz(x - y), min(x, y)),
// the shift count taken modulo 32, so that a difference of 0 (count 32) stays
// 0. It keeps gcd(x, y), and a finished pair is a fixed point,
//   (g, g) -> (0, g) -> (g, 0) -> (g, 0) -> ...,
// and a y of 1 stays 1: any number of steps may run without a test for the end.
// The count is taken of the wrapping difference, which has as many trailing
// zeros as |x - y|, so that it need not wait for the comparison.
constexpr void stein_step_plain(std::uint32_t& x, std::uint32_t& y) {
  std::uint32_t const diff = x - y;
  auto const zeros = static_cast<unsigned>(std::countr_zero(diff));
  std::uint32_t const distance = x < y ? y - x : diff;
  y = x < y ? x : y;
  x = distance >> (zeros & 31U);
}

#if defined(__x86_64__)
// The same step in six ALU operations and two register copies (compilers make
// about eleven of the plain form). The count is taken of y - x, the shift by CL
// takes it modulo 32. Each line carries AT&T and Intel syntax, for -masm=intel.
[[gnu::always_inline]] inline void stein_step_x86(std::uint32_t& x, std::uint32_t& y) {
  std::uint32_t back = 0;      // y - x
  std::uint32_t distance = 0;  // x - y, then |x - y|, then shifted
  std::uint32_t zeros = 0;
  asm("mov {%[y], %[back]|%[back], %[y]}\n\t"
      "sub {%[x], %[back]|%[back], %[x]}\n\t"
      "tzcnt {%[back], %[zeros]|%[zeros], %[back]}\n\t"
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
#endif

[[gnu::always_inline]] constexpr void stein_step(std::uint32_t& x, std::uint32_t& y) {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    stein_step_x86(x, y);
    return;
  }
#endif
  stein_step_plain(x, y);
}

// Steps steps in a row, forced in line: clang would call the prefix, and
// g++ -Os the step.
template <int Steps>
[[gnu::always_inline]] constexpr void stein_steps(std::uint32_t& x, std::uint32_t& y) {
#pragma GCC unroll 32
  for (int i = 0; i < Steps; ++i) {
    stein_step(x, y);
  }
}

// A row of the prefix table: a pair whose larger odd value has fewer than
// width_below bits runs this many steps in all before the loop.
struct PrefixRow {
  int width_below;
  int steps;
};

// The prefix lengths, from totient-prefix-sweep, which times every length at
// each width from 8 to 20 bits (the partners below one million): a row's
// length is within 4% of the fastest at the widest width of its row that the
// sweep measures. Rows for 22 bits and up are not measured. A retune changes
// this table only.
inline constexpr PrefixRow prefix_table[] = {
    {10, 4}, {12, 8}, {14, 10}, {16, 11}, {18, 13}, {20, 14}, {22, 16}, {26, 20}, {30, 24}, {33, 28},
};

constexpr bool prefix_table_is_ordered() {
  int width = 0;
  int steps = 0;
  for (auto const& row : prefix_table) {
    if (row.width_below <= width || row.steps <= steps) {
      return false;
    }
    width = row.width_below;
    steps = row.steps;
  }
  return width == 33;
}
static_assert(prefix_table_is_ordered(), "rows grow in width and steps, and the last covers 32 bits");

// The prefix from table row Row on: the steps that row adds, then the next row
// unless the pair is narrower. The width test is the same for every partner of
// an odd n and changes a few times over those of an even n, so it is predicted.
template <std::size_t Row = 0>
[[gnu::always_inline]] constexpr void stein_prefix_from(std::uint32_t wider, std::uint32_t& x, std::uint32_t& y) {
  constexpr int already = Row == 0 ? 0 : prefix_table[Row - 1].steps;
  stein_steps<prefix_table[Row].steps - already>(x, y);
  if constexpr (Row + 1 < std::size(prefix_table)) {
    // Fewer than w bits is below 2^(w - 1).
    if (wider < std::uint32_t{1} << (prefix_table[Row].width_below - 1)) {
      return;
    }
    stein_prefix_from<Row + 1>(wider, x, y);
  }
}

// The table's steps for this pair, with no test for the end between them, so
// that no test pays for the mispredicted exit of a loop whose length varies
// (1 to 20 steps for the pairs below one million).
[[gnu::always_inline]] constexpr void stein_prefix(std::uint32_t& x, std::uint32_t& y) {
  stein_prefix_from(x | y, x, y);
}

// The gcd of two odd numbers: the fixed prefix, then single steps until y is
// 0 (the gcd is x) or 1 (the gcd is 1). Forced in line like the prefix: g++
// at -O2 and below would call it from the partner loop.
[[gnu::always_inline]] constexpr std::uint32_t gcd_of_odd(std::uint32_t x, std::uint32_t y) {
  stein_prefix(x, y);
  while (y > 1) {
    stein_step(x, y);
  }
  return y == 1 ? 1 : x;
}

// The greatest common divisor: gcd(0, b) = b, gcd(a, 0) = a, gcd(0, 0) = 0.
constexpr std::uint32_t gcd(std::uint32_t a, std::uint32_t b) {
  if (a == 0) {
    return b;
  }
  if (b == 0) {
    return a;
  }
  // The largest power of two dividing both, restored at the end.
  int const common_twos = trailing_zeros(a | b);
  std::uint32_t const odd = gcd_of_odd(a >> trailing_zeros(a), b >> trailing_zeros(b));
  return odd << common_twos;
}

// 1 when gcd(a, b) is 1, else 0; never any other value. Forced in line, so
// that every build expands the whole test in the partner loop, whatever its
// size limits for inlining.
[[gnu::always_inline]] constexpr int is_coprime(std::uint32_t a, std::uint32_t b) {
  if (a == 0) {
    return b == 1 ? 1 : 0;
  }
  if (b == 0) {
    return a == 1 ? 1 : 0;
  }
  // Two even numbers share the factor two: no loop needed.
  if (((a | b) & 1U) == 0) {
    return 0;
  }
  return gcd_of_odd(a >> trailing_zeros(a), b >> trailing_zeros(b)) == 1 ? 1 : 0;
}

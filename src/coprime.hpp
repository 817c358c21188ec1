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
// Why each choice below was made, with its measurements: doc/performance.md.

// On x86-64 the step and the trailing-zero count are inline assembly; a build
// with TOTIENT_PORTABLE_STEP defined, and every other processor, uses their
// plain C++ forms, which constant evaluation uses everywhere.
#if defined(__x86_64__) && !defined(TOTIENT_PORTABLE_STEP)
#define TOTIENT_ASM_STEP 1
#else
#define TOTIENT_ASM_STEP 0
#endif

// The trailing zero bits of x, which must not be 0. At run time on x86-64 one
// TZCNT whatever the compiler and setting (for baseline x86-64 a compiler may
// choose BSF, slower on some cores); processors without TZCNT run its bytes
// as BSF, which gives the same count for a non-zero x. The destination is
// zeroed first because BSF, and TZCNT on some cores, also read it, which
// would tie each test to the one before.
//
// Every assembly statement of the kernel is written once, as the macros
// TOTIENT_*_ASM (its text) and TOTIENT_*_OPERANDS (its operands and
// constraints), which stay defined: the benchmarks build their variants of
// the step from them, and totient-kernel-facts prints them for the checks.
#if TOTIENT_ASM_STEP
#define TOTIENT_TRAILING_ZEROS_ASM "xor {%[count], %[count]|%[count], %[count]}\n\ttzcnt {%[x], %[count]|%[count], %[x]}"
#define TOTIENT_TRAILING_ZEROS_OPERANDS : [count] "=&r"(count) : [x] "r"(x) : "cc"
#endif
[[gnu::always_inline]] constexpr int trailing_zeros(std::uint32_t x) {
#if TOTIENT_ASM_STEP
  if (!std::is_constant_evaluated()) {
    std::uint32_t count = 0;
    asm(TOTIENT_TRAILING_ZEROS_ASM TOTIENT_TRAILING_ZEROS_OPERANDS);
    return static_cast<int>(count);
  }
#endif
  return std::countr_zero(x);
}

// One step of Stein's method on a pair whose members are each odd or zero:
//   (x, y) -> (|x - y| >> tz(x - y), min(x, y)),
// which keeps the members odd or zero and keeps gcd(x, y).
//
// Written so that g++ and clang++ make it without a branch. The count is
// taken of y - x in 64 bits, as y + 3 * 2^32 - x: that lies between 2^33 and
// 2^34, so its bit 33 is set and a compiler sees from the bits alone that it
// is never zero, which frees the count from the test that a 32-bit
// difference of 0 needs on x86-64 without BMI1 (g++ 14 and clang++ 14 made
// that test a branch in every step). Its trailing zeros are those of x - y,
// or 32 when x == y, and its low half is y - x, the distance when x <= y. The
// mask keeps a count of 32 a defined shift, of a distance of 0; processors'
// shifts mask their count themselves, so it costs nothing.
//
// Which difference is the distance is decided on x < y under clang++ and on
// x <= y under g++, the same choice (both differences are 0 when x == y),
// each the one its compiler reads off a comparison it already makes:
// clang++ the carry of x - y, which its min(x, y) reads too; g++ the
// comparison it makes for min(x, y), of y with x (on x < y it compared x
// with y again). On x86-64 the other condition costs either compiler: g++ an
// instruction a step, clang++ a conditional move that reads the zero flag
// as well as the carry (doc/performance.md, The plain step).
constexpr void stein_step_plain(std::uint32_t& x, std::uint32_t& y) {
  std::uint64_t const back = (std::uint64_t{y} | (std::uint64_t{3} << 32)) - x;
  auto const zeros = static_cast<unsigned>(std::countr_zero(back));
  std::uint32_t const forward = x - y;
#if defined(__clang__)
  bool const take_back = x < y;
#else
  bool const take_back = x <= y;
#endif
  std::uint32_t const distance = take_back ? static_cast<std::uint32_t>(back) : forward;
  y = x < y ? x : y;
  x = distance >> (zeros & 31U);
}

#if TOTIENT_ASM_STEP
// The same step in six ALU operations and two register copies, where
// compilers make more of the plain form (g++ 12 and 14: nine, and four
// copies and zeroings; clang++ 14 and 19: seven, and two copies). The count is
// taken of y - x, and the shift by CL takes it modulo 32 by itself. Each line
// carries AT&T and Intel syntax, for -masm=intel. The count's mnemonic is a
// parameter of the text only so that a benchmark can time the same step with
// BSF, as a processor without BMI1 runs these bytes; the program's is tzcnt.
//
// Tag is an operand the code never reads: steps with different tags are
// different code to the compiler, which then cannot merge the prefix's
// rows (see stein_prefix_rows). With ZeroCount the count register is zeroed
// first: on cores where TZCNT also reads its destination, a test's first
// count would otherwise wait for the last write of ECX, which in a build with
// BMI2 (whose SHRX needs no CL) is the previous test's last step.
#define TOTIENT_STEIN_STEP_ASM_WITH(count)                       \
  "mov {%[y], %[back]|%[back], %[y]}\n\t"                        \
  "sub {%[x], %[back]|%[back], %[x]}\n\t"                        \
  count " {%[back], %[zeros]|%[zeros], %[back]}\n\t"             \
  "mov {%[x], %[distance]|%[distance], %[x]}\n\t"                \
  "sub {%[y], %[distance]|%[distance], %[y]}\n\t"                \
  "cmovb {%[back], %[distance]|%[distance], %[back]}\n\t"        \
  "cmovb {%[x], %[y]|%[y], %[x]}\n\t"                            \
  "shr {%%cl, %[distance]|%[distance], cl}"
#define TOTIENT_STEIN_STEP_ASM TOTIENT_STEIN_STEP_ASM_WITH("tzcnt")
#define TOTIENT_ZERO_COUNT_ASM "xor {%[zeros], %[zeros]|%[zeros], %[zeros]}\n\t"
// The step's outputs and inputs, without the tag: a variant adds its own
// operands after each list.
#define TOTIENT_STEIN_STEP_OUTPUTS [back] "=&r"(back), [distance] "=&r"(distance), [zeros] "=&c"(zeros), [y] "+r"(y)
#define TOTIENT_STEIN_STEP_INPUTS [x] "r"(x)
#define TOTIENT_STEIN_STEP_OPERANDS \
  : TOTIENT_STEIN_STEP_OUTPUTS : TOTIENT_STEIN_STEP_INPUTS, [tag] "i"(Tag) : "cc"

template <int Tag, bool ZeroCount>
[[gnu::always_inline]] inline void stein_step_asm(std::uint32_t& x, std::uint32_t& y) {
  std::uint32_t back = 0;      // y - x
  std::uint32_t distance = 0;  // x - y, then |x - y|, then shifted
  std::uint32_t zeros = 0;
  if constexpr (ZeroCount) {
    asm(TOTIENT_ZERO_COUNT_ASM TOTIENT_STEIN_STEP_ASM TOTIENT_STEIN_STEP_OPERANDS);
  } else {
    asm(TOTIENT_STEIN_STEP_ASM TOTIENT_STEIN_STEP_OPERANDS);
  }
  x = distance;
}

[[gnu::always_inline]] inline void stein_step_x86(std::uint32_t& x, std::uint32_t& y) {
  stein_step_asm<-1, false>(x, y);
}
#endif

[[gnu::always_inline]] constexpr void stein_step(std::uint32_t& x, std::uint32_t& y) {
#if TOTIENT_ASM_STEP
  if (!std::is_constant_evaluated()) {
    stein_step_x86(x, y);
    return;
  }
#endif
  stein_step_plain(x, y);
}

// Steps steps in a row, forced in line: clang would call the prefix, and
// g++ -Os the step. The first step carries Tag, and zeroes its count register
// if ZeroCount (see stein_step_asm).
template <int Steps, int Tag = -1, bool ZeroCount = false>
[[gnu::always_inline]] constexpr void stein_steps(std::uint32_t& x, std::uint32_t& y) {
#if TOTIENT_ASM_STEP
  if (!std::is_constant_evaluated()) {
    if constexpr (Steps > 0) {
      stein_step_asm<Tag, ZeroCount>(x, y);
    }
#pragma GCC unroll 32
    for (int i = 1; i < Steps; ++i) {
      stein_step_asm<-1, false>(x, y);
    }
    return;
  }
#endif
#pragma GCC unroll 32
  for (int i = 0; i < Steps; ++i) {
    stein_step_plain(x, y);
  }
}

// A row of the prefix table: a pair whose larger member has fewer than
// width_below bits runs this many steps before the loop.
struct PrefixRow {
  int width_below;
  int steps;
};

// The prefix lengths, tuned by totient-prefix-sweep for the widths of the
// partners below one million (8 to 20 bits); the rows for 22 bits and up are
// not measured. A retune changes this table only.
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

// The steps of the row that covers wider: the first whose width_below
// exceeds its bit width. This is the table read as a function, for the tests
// and the benchmarks; the kernel itself reaches the same row by the halving
// of stein_prefix_rows, and the tests hold the two to each other.
constexpr int prefix_steps(std::uint32_t wider) {
  auto const width = static_cast<int>(std::bit_width(wider));
  for (auto const& row : prefix_table) {
    if (width < row.width_below) {
      return row.steps;
    }
  }
  return std::end(prefix_table)[-1].steps;  // not reached: the last row covers 32 bits
}

// Whether each row's first step zeroes its count register (see
// stein_step_asm): only with BMI2, as without it the odd parts' shifts by CL
// have just written ECX.
#if defined(__BMI2__)
inline constexpr bool prefix_zeroes_count = true;
#else
inline constexpr bool prefix_zeroes_count = false;
#endif

// The steps of the table row whose widths cover wider, among rows First to
// Last, found by halving that range: at most four predicted tests for the
// ten rows, all on a value ready before the first step, and then the row's
// steps as one straight run with no test between them. Each row's first step
// carries the row's number as its tag, or clang would hoist the first steps
// that two rows share above the width test between them. (g++ may still share
// the rows' common last steps behind a jump, which tests nothing.)
template <std::size_t First = 0, std::size_t Last = std::size(prefix_table) - 1>
[[gnu::always_inline]] constexpr void stein_prefix_rows(std::uint32_t wider, std::uint32_t& x, std::uint32_t& y) {
  if constexpr (First == Last) {
    stein_steps<prefix_table[First].steps, static_cast<int>(First), prefix_zeroes_count>(x, y);
  } else {
    constexpr std::size_t middle = (First + Last + 1) / 2;
    // Rows from middle on cover widths of at least the row below's
    // width_below: at least 2^(width_below - 1).
    if (wider >= std::uint32_t{1} << (prefix_table[middle - 1].width_below - 1)) {
      stein_prefix_rows<middle, Last>(wider, x, y);
    } else {
      stein_prefix_rows<First, middle - 1>(wider, x, y);
    }
  }
}

// The table's steps for a pair of odd members no wider than wider. The width
// is decided once, before the first step: wider may be the raw arguments'
// OR, ready when the test starts, because it is at least as wide as their
// odd parts and a step past the decision changes no answer (see stein_decide).
// For the partners j < n of one n, a | b has the width of n, so the tests on
// it go the same way for all of them.
[[gnu::always_inline]] constexpr void stein_prefix(std::uint32_t wider, std::uint32_t& x, std::uint32_t& y) {
  stein_prefix_rows(wider, x, y);
}

// Decides a pair of odd members no wider than wider. A state shows the
// answer when y == 1 (coprime) or y == 0 (x is the gcd); until then y > 1.
// The prefix runs all its steps, and the loop then stops at the first state
// that shows the answer; so the decision stops there, or at the prefix's
// last state when the prefix ran past it: (7, 1) shows the answer at once
// and stops at (1, 0), (999001, 3) shows it after 15 steps and stops at
// (0, 1), after the 16 of its row. Steps past the answer keep it where
// y | (x == 1) reads it: a coprime pair goes (x, 1), ..., (1, 1), (0, 1),
// then stays at (1, 0); any other goes (g, g), (0, g), then stays at (g, 0).
// Forced in line like the prefix: g++ at -O2 and below would call it from
// the partner loop.
//
// The prefix and the loop's step are parameters, of one form, so that the
// lab builds its variants of the kernel (a fixed prefix, a step with
// instructions added) from this shape instead of a copy of it. Each must
// keep the members odd or zero and keep their gcd, as stein_step does, and
// the step must take a state that does not show the answer closer to one
// that does. The program's are the defaults.
using DecisionPart = void (*)(std::uint32_t wider, std::uint32_t& x, std::uint32_t& y);

// The kernel's step in that form; it has no use for wider.
[[gnu::always_inline]] constexpr void stein_loop_step(std::uint32_t /*wider*/, std::uint32_t& x, std::uint32_t& y) {
  stein_step(x, y);
}

template <DecisionPart Prefix = stein_prefix, DecisionPart Step = stein_loop_step>
[[gnu::always_inline]] constexpr void stein_decide(std::uint32_t wider, std::uint32_t& x, std::uint32_t& y) {
  Prefix(wider, x, y);
  while (y > 1) {
    Step(wider, x, y);
  }
}

// The greatest common divisor: gcd(0, b) = b, gcd(a, 0) = a, gcd(0, 0) = 0.
// The program never calls it: it is the kernel's final state read as a
// number, callable in its own right and the tests' view of that state,
// which is_coprime reads only as 1 or 0.
constexpr std::uint32_t gcd(std::uint32_t a, std::uint32_t b) {
  if (a == 0) {
    return b;
  }
  if (b == 0) {
    return a;
  }
  // The largest power of two dividing both, restored at the end.
  int const common_twos = trailing_zeros(a | b);
  std::uint32_t x = a >> trailing_zeros(a);
  std::uint32_t y = b >> trailing_zeros(b);
  stein_decide(a | b, x, y);
  return (y == 1 ? 1 : x) << common_twos;
}

// is_coprime with the decision's prefix and loop step as parameters (see
// stein_decide): the lab's variants of the kernel are this function with
// their own, the program's test is it with the defaults.
template <DecisionPart Prefix = stein_prefix, DecisionPart Step = stein_loop_step>
[[gnu::always_inline]] constexpr int is_coprime_with(std::uint32_t a, std::uint32_t b) {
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
  std::uint32_t x = a >> trailing_zeros(a);
  std::uint32_t y = b >> trailing_zeros(b);
  stein_decide<Prefix, Step>(a | b, x, y);
  // The answer without a branch: y is 0 or 1 here.
  return static_cast<int>(y | (x == 1 ? 1U : 0U));
}

// 1 when gcd(a, b) is 1, else 0; never any other value. Forced in line, so
// that every build expands the whole test in the partner loop, whatever its
// size limits for inlining.
[[gnu::always_inline]] constexpr int is_coprime(std::uint32_t a, std::uint32_t b) { return is_coprime_with(a, b); }

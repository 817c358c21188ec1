#include "coprime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();  // 3·5·17·257·65537

// A pair and what a function of the pair must give for it, in either order.
struct PairCase {
  std::uint32_t a;
  std::uint32_t b;
  std::uint32_t expected;
};

// Each table is checked twice: at compile time, where the step is the plain
// C++ form and the trailing zeros are std::countr_zero's, and at run time, as
// the program calls it, where on x86-64 both are the kernel's instructions.
template <std::size_t N, typename Answer>
constexpr bool all_hold_in_both_orders(PairCase const (&cases)[N], Answer answer) {
  for (auto const& c : cases) {
    if (answer(c.a, c.b) != c.expected || answer(c.b, c.a) != c.expected) {
      return false;
    }
  }
  return true;
}

template <std::size_t N, typename Answer>
void expect_all_in_both_orders(PairCase const (&cases)[N], Answer answer) {
  for (auto const& c : cases) {
    EXPECT_EQ(answer(c.a, c.b), c.expected) << c.a << ", " << c.b;
    EXPECT_EQ(answer(c.b, c.a), c.expected) << c.b << ", " << c.a;
  }
}

constexpr auto gcd_of = [](std::uint32_t a, std::uint32_t b) { return gcd(a, b); };
constexpr auto coprime_of = [](std::uint32_t a, std::uint32_t b) { return static_cast<std::uint32_t>(is_coprime(a, b)); };

constexpr PairCase gcd_cases[] = {
    // A zero argument returns the other one, before any trailing-zero count.
    {0, 0, 0},
    {0, 7, 7},
    {0, 1, 1},
    {0, top, top},
    {1U << 31, 0, 1U << 31},
    // Plain cases.
    {12, 18, 6},
    {17, 5, 1},
    {1, 1, 1},
    {9, 4, 1},
    {7, 7, 7},
    // The common power of two is restored by the final shift.
    {1U << 31, 1U << 30, 1U << 30},
    {96, 80, 16},
    {1U << 31, 3U << 29, 1U << 29},
    // The loop stops once the odd part of a difference is 1; the common power
    // of two must still be restored after that early answer.
    {7, 5, 1},
    {14, 10, 2},
    {3U << 20, 1U << 21, 1U << 20},
    // The top of the range: no overflow on the way.
    {top, top - 1, 1},
    {top, top, top},
    {top, 0xFFFFU, 0xFFFFU},
    {top, 3, 3},
    {top - 1, top - 3, 2},
    {4294967291U, 4294967279U, 1},  // the two largest 32-bit primes
    // The odd pairs below one million that take the most steps, 20 (228,197
    // of them, as build/release/totient-step-scan counts), with an even
    // partner too.
    {786'435, 786'429, 3},
    {787'971, 785'919, 3},
    {786'441, 2 * 786'423, 3},
    {699'051, 349'525, 1},  // the Jacobsthal pair of this width: 19 steps
};

static_assert(all_hold_in_both_orders(gcd_cases, gcd_of), "gcd is usable and right at compile time");

TEST(Gcd, KnownCasesInBothOrders) { expect_all_in_both_orders(gcd_cases, gcd_of); }

constexpr PairCase coprime_cases[] = {
    // A zero argument: coprime only with 1.
    {1, 0, 1},
    {0, 0, 0},
    {0, 2, 0},
    {0, top, 0},
    // 1 is coprime with everything, through the loop or not.
    {1, 2, 1},
    {1, 1U << 31, 1},
    {1, top, 1},
    {1, 999'999, 1},
    // Both even: answered before the loop.
    {2, 4, 0},
    {1U << 31, 1U << 30, 0},
    {top - 1, 2, 0},
    // One even, one odd: the loop decides.
    {9, 4, 1},
    {10, 15, 0},
    {8, 15, 1},
    {1U << 31, top, 1},
    // Equal arguments are coprime only at 1.
    {1, 1, 1},
    {3, 3, 0},
    {top, top, 0},
    // The top of the range.
    {top, top - 1, 1},
    {top, 65537, 0},
    {top, 65539, 1},
    {4294967291U, 4294967279U, 1},
};

static_assert(all_hold_in_both_orders(coprime_cases, coprime_of), "is_coprime is usable and right at compile time");

TEST(IsCoprime, KnownCasesInBothOrders) { expect_all_in_both_orders(coprime_cases, coprime_of); }

// Both functions against the standard library's gcd.
void expect_matches_std_gcd(std::uint32_t a, std::uint32_t b) {
  std::uint32_t const expected = std::gcd(a, b);
  ASSERT_EQ(gcd(a, b), expected) << a << ", " << b;
  ASSERT_EQ(is_coprime(a, b), expected == 1 ? 1 : 0) << a << ", " << b;
}

// Every pair in a small square, zero included, against the standard library.
TEST(Gcd, MatchesStdGcdOnSmallSquare) {
  for (std::uint32_t a = 0; a <= 600; ++a) {
    for (std::uint32_t b = 0; b <= 600; ++b) {
      expect_matches_std_gcd(a, b);
      if (HasFatalFailure()) {
        return;
      }
    }
  }
}

// Random pairs of several shapes, each of which reaches different paths:
// uniform 32-bit values, small values, pairs sharing a power of two (the final
// shift), pairs sharing an odd factor (a result above 1), and values near the
// top of the range (no overflow).
TEST(Gcd, MatchesStdGcdOnRandomPairs) {
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<std::uint32_t> any;
  std::uniform_int_distribution<std::uint32_t> small(0, 1000);
  std::uniform_int_distribution<int> shift(0, 31);
  std::uniform_int_distribution<std::uint32_t> odd_factor(1, 5000);
  std::uniform_int_distribution<std::uint32_t> near_top(0, 1U << 16);

  for (int i = 0; i < 200'000; ++i) {
    expect_matches_std_gcd(any(rng), any(rng));
    expect_matches_std_gcd(small(rng), small(rng));
    int const k = shift(rng);
    expect_matches_std_gcd((any(rng) >> k) << k, (any(rng) >> k) << k);
    std::uint32_t const f = odd_factor(rng) | 1U;
    std::uint32_t const limit = top / f;
    expect_matches_std_gcd(any(rng) % limit * f, any(rng) % limit * f);
    expect_matches_std_gcd(top - near_top(rng), top - near_top(rng));
    if (HasFatalFailure()) {
      return;
    }
  }
}

// Jacobsthal numbers, J(k + 1) = J(k) + 2 J(k - 1) from J(1) = J(2) = 1: each
// difference of neighbours has one trailing zero, so (J(w), J(w + 1)), whose
// larger member has w bits, takes w - 1 steps, the most a coprime pair of that
// width can take (a pair with a common factor can take w). Stepping it shows
// how long the prefix runs.
constexpr std::uint32_t jacobsthal(int k) {
  std::uint32_t before = 1;
  std::uint32_t current = 1;
  for (int i = 2; i < k; ++i) {
    std::uint32_t const next = current + 2 * before;
    before = current;
    current = next;
  }
  return current;
}
static_assert(jacobsthal(20) == 349'525 && jacobsthal(33) == 2'863'311'531U);

// Steps until the pair is decided: y is 1 (coprime) or 0 (x is the gcd).
int steps_to_finish(std::uint32_t x, std::uint32_t y) {
  int steps = 0;
  while (y > 1) {
    stein_step_plain(x, y);
    ++steps;
  }
  return steps;
}

// How many steps stein_prefix ran on an odd pair that it left unfinished: the
// pair's states are all different until it is finished, as x + y falls with
// every step, so exactly one count of plain steps reaches the prefix's state.
int prefix_length(std::uint32_t x, std::uint32_t y) {
  std::uint32_t px = x;
  std::uint32_t py = y;
  stein_prefix(x | y, px, py);
  for (int steps = 0; steps <= 32; ++steps) {
    if (x == px && y == py) {
      return steps;
    }
    stein_step_plain(x, y);
  }
  return -1;
}

// The kernel's decision of an odd pair stops at the first state that shows
// the answer, or at the prefix's end where the prefix runs past it. A kernel
// that steps on past the answer gives the same results, only slower: only the
// state it stops at shows that.
void expect_decision_stops_when_decided(std::uint32_t a, std::uint32_t b) {
  std::uint32_t x = a;
  std::uint32_t y = b;
  stein_decide(a | b, x, y);
  int const prefix = prefix_steps(a | b);
  int const steps = std::max(prefix, steps_to_finish(a, b));
  std::uint32_t expected_x = a;
  std::uint32_t expected_y = b;
  for (int i = 0; i < steps; ++i) {
    stein_step_plain(expected_x, expected_y);
  }
  EXPECT_EQ(x, expected_x) << a << ", " << b << ": " << steps << " steps";
  EXPECT_EQ(y, expected_y) << a << ", " << b << ": " << steps << " steps";
}

TEST(SteinPrefix, LengthFollowsTheWidthOfTheLargerValue) {
  for (int width = 5; width <= 32; ++width) {
    std::uint32_t const larger = jacobsthal(width + 1);
    ASSERT_EQ(std::bit_width(larger), width);
    ASSERT_EQ(steps_to_finish(larger, jacobsthal(width)), width - 1);
    EXPECT_EQ(prefix_length(larger, jacobsthal(width)), prefix_steps(larger)) << width << " bits";
    expect_decision_stops_when_decided(larger, jacobsthal(width));
  }
}

// The kinds of pair a step must get right: odd, even, zero, equal (a
// difference of 0, whose count is 32), at the top of the range, and with
// differences at and around 2^31. Check stops at its first failure: the
// tests that run the kernel wait for these, and a million failures would
// take seconds.
template <typename Check>
void check_every_kind_of_pair(Check check) {
  for (std::uint32_t x = 0; x <= 300; ++x) {
    for (std::uint32_t y = 0; y <= 300; ++y) {
      check(x, y);
      check(top - x, top - y);
      check(top - x, y);
      check(x, y + (1U << 31));
      if (::testing::Test::HasFatalFailure()) {
        return;
      }
    }
  }
  std::mt19937 rng(42);
  for (int i = 0; i < 1'000'000; ++i) {
    std::uint32_t const x = rng();
    check(x, rng());
    check(x, x);
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

// The step as its comment in coprime.hpp states it, with 32-bit arithmetic and the
// zero difference apart, to hold the plain form to on every processor: on
// all but x86-64 no assembly twin checks it.
void defined_step(std::uint32_t& x, std::uint32_t& y) {
  std::uint32_t const distance = x < y ? y - x : x - y;
  y = std::min(x, y);
  x = distance == 0 ? 0 : distance >> std::countr_zero(distance);
}

TEST(SteinStep, PlainFormMatchesItsDefinition) {
  check_every_kind_of_pair([](std::uint32_t x, std::uint32_t y) {
    std::uint32_t dx = x;
    std::uint32_t dy = y;
    std::uint32_t px = x;
    std::uint32_t py = y;
    defined_step(dx, dy);
    stein_step_plain(px, py);
    ASSERT_EQ(px, dx) << x << ", " << y;
    ASSERT_EQ(py, dy) << x << ", " << y;
  });
}

#if TOTIENT_ASM_STEP
// The assembly step and its plain twin, which constant evaluation uses, agree
// on every kind of pair.
TEST(SteinStep, AssemblyMatchesThePlainForm) {
  check_every_kind_of_pair([](std::uint32_t x, std::uint32_t y) {
    std::uint32_t ax = x;
    std::uint32_t ay = y;
    std::uint32_t px = x;
    std::uint32_t py = y;
    stein_step_x86(ax, ay);
    stein_step_plain(px, py);
    ASSERT_EQ(ax, px) << x << ", " << y;
    ASSERT_EQ(ay, py) << x << ", " << y;
  });
}
#endif

// What decides a pair at the end of the prefix, relative to its length L.
enum class Ending {
  coprime_before,    // gcd 1 in L - 1 steps
  coprime_at,        // gcd 1 in exactly L steps
  coprime_after,     // gcd 1 in L + 1: the loop runs once
  common_at,         // gcd above 1, decided at (g, 0) in exactly L steps
  common_after,      // gcd above 1 in L + 1
  common_equal_at,   // the prefix ends at (g, g): the loop takes (0, g), then (g, 0)
};
constexpr int endings = 6;

// Odd pairs of the widest width of each table row, one of each ending, found
// by a search from a fixed seed, so that they follow the table when it is
// retuned. The search takes a fraction of a second.
struct EndingPair {
  std::uint32_t a;
  std::uint32_t b;
  Ending ending;
};

std::vector<EndingPair> pairs_ending_around_the_prefix(PrefixRow const& row) {
  int const width = row.width_below - 1;
  int const length = row.steps;
  std::mt19937 rng(static_cast<std::uint32_t>(width));
  std::uint32_t const lowest = 1U << (width - 1);
  std::uint32_t const spread = lowest - 1;
  std::vector<EndingPair> found;
  bool seen[endings] = {};
  for (int tries = 0; tries < 20'000'000 && found.size() < endings; ++tries) {
    std::uint32_t const a = (lowest + (rng() & spread)) | 1U;
    std::uint32_t const b = (rng() & (a - 1)) | 1U;
    if (b == 1) {
      continue;
    }
    int const past = steps_to_finish(a, b) - length;
    bool const common = std::gcd(a, b) > 1;
    std::uint32_t x = a;
    std::uint32_t y = b;
    for (int i = 0; i < length; ++i) {
      stein_step_plain(x, y);
    }
    int ending = -1;
    if (!common && past >= -1 && past <= 1) {
      ending = static_cast<int>(Ending::coprime_before) + past + 1;
    } else if (common && (past == 0 || past == 1)) {
      ending = static_cast<int>(Ending::common_at) + past;
    } else if (common && past == 2 && x == y) {
      ending = static_cast<int>(Ending::common_equal_at);
    }
    if (ending >= 0 && !seen[ending]) {
      seen[ending] = true;
      found.push_back({a, b, static_cast<Ending>(ending)});
    }
  }
  return found;
}

// Each pair goes through both argument orders, and with an even partner (b
// doubled, where that fits in 32 bits), whose zeros are shifted off first and
// whose power of two is not common. A pair left to the loop shows that the
// kernel's own prefix ran the row's steps, and where it must end at (g, g),
// that it ends there.
TEST(SteinPrefix, PairsDecidedAroundItsEnd) {
  for (auto const& row : prefix_table) {
    auto const pairs = pairs_ending_around_the_prefix(row);
    ASSERT_EQ(pairs.size(), endings) << "not every ending found below " << row.width_below << " bits";
    for (auto const& [a, b, ending] : pairs) {
      SCOPED_TRACE(::testing::Message() << a << ", " << b << ": ending " << static_cast<int>(ending));
      ASSERT_EQ(std::bit_width(a), row.width_below - 1);
      std::uint32_t const expected = std::gcd(a, b);
      int const coprime = expected == 1 ? 1 : 0;
      EXPECT_EQ(gcd(a, b), expected);
      EXPECT_EQ(gcd(b, a), expected);
      EXPECT_EQ(is_coprime(a, b), coprime);
      EXPECT_EQ(is_coprime(b, a), coprime);
      if (b <= top / 2) {
        EXPECT_EQ(is_coprime(a, 2 * b), coprime);
        EXPECT_EQ(gcd(2 * b, a), expected);
      }
      bool const left_to_the_loop = ending == Ending::coprime_after || ending == Ending::common_after ||
                                    ending == Ending::common_equal_at;
      if (left_to_the_loop) {
        EXPECT_EQ(prefix_length(a, b), row.steps);
      }
      expect_decision_stops_when_decided(a, b);
      if (ending == Ending::common_equal_at) {
        std::uint32_t x = a;
        std::uint32_t y = b;
        stein_prefix(x | y, x, y);
        EXPECT_EQ(x, expected);
        EXPECT_EQ(y, expected);
      }
    }
  }
}

}  // namespace

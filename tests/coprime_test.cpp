#include "coprime.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <random>

namespace {

constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();  // 3·5·17·257·65537

struct GcdCase {
  std::uint32_t a;
  std::uint32_t b;
  std::uint32_t gcd;
};

// Each case is checked in both argument orders.
constexpr GcdCase gcd_cases[] = {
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
};

constexpr bool all_gcd_cases_hold() {
  for (auto const& c : gcd_cases) {
    if (gcd(c.a, c.b) != c.gcd || gcd(c.b, c.a) != c.gcd) {
      return false;
    }
  }
  return true;
}
static_assert(all_gcd_cases_hold(), "gcd is usable and right at compile time");

// At run time, as the program calls it.
TEST(Gcd, KnownCasesInBothOrders) {
  for (auto const& c : gcd_cases) {
    EXPECT_EQ(gcd(c.a, c.b), c.gcd) << c.a << ", " << c.b;
    EXPECT_EQ(gcd(c.b, c.a), c.gcd) << c.b << ", " << c.a;
  }
}

struct CoprimeCase {
  std::uint32_t a;
  std::uint32_t b;
  int coprime;
};

constexpr CoprimeCase coprime_cases[] = {
    // A zero argument: coprime only with 1.
    {1, 0, 1},
    {0, 0, 0},
    {0, 2, 0},
    {0, top, 0},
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

constexpr bool all_coprime_cases_hold() {
  for (auto const& c : coprime_cases) {
    if (is_coprime(c.a, c.b) != c.coprime || is_coprime(c.b, c.a) != c.coprime) {
      return false;
    }
  }
  return true;
}
static_assert(all_coprime_cases_hold(), "is_coprime is usable and right at compile time");

// The run-time path counts trailing zeros with its own instruction; the same
// table checked at compile time above goes through the standard library's.
TEST(IsCoprime, KnownCasesInBothOrders) {
  for (auto const& c : coprime_cases) {
    EXPECT_EQ(is_coprime(c.a, c.b), c.coprime) << c.a << ", " << c.b;
    EXPECT_EQ(is_coprime(c.b, c.a), c.coprime) << c.b << ", " << c.a;
  }
}

// Every pair in a small square, zero included, against the standard library.
TEST(Gcd, MatchesStdGcdOnSmallSquare) {
  for (std::uint32_t a = 0; a <= 600; ++a) {
    for (std::uint32_t b = 0; b <= 600; ++b) {
      std::uint32_t const expected = std::gcd(a, b);
      ASSERT_EQ(gcd(a, b), expected) << a << ", " << b;
      ASSERT_EQ(is_coprime(a, b), expected == 1 ? 1 : 0) << a << ", " << b;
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

  auto check = [](std::uint32_t a, std::uint32_t b) {
    std::uint32_t const expected = std::gcd(a, b);
    ASSERT_EQ(gcd(a, b), expected) << a << ", " << b;
    ASSERT_EQ(is_coprime(a, b), expected == 1 ? 1 : 0) << a << ", " << b;
  };
  for (int i = 0; i < 200'000; ++i) {
    check(any(rng), any(rng));
    check(small(rng), small(rng));
    int const k = shift(rng);
    check((any(rng) >> k) << k, (any(rng) >> k) << k);
    std::uint32_t const f = odd_factor(rng) | 1U;
    std::uint32_t const limit = top / f;
    check(any(rng) % limit * f, any(rng) % limit * f);
    check(top - near_top(rng), top - near_top(rng));
    if (HasFatalFailure()) {
      return;
    }
  }
}

}  // namespace

#include "search.hpp"
#include "totient_sieve.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(CountCoprimePartners, MatchesSieveUpTo12000) {
  constexpr std::uint32_t limit = 12'000;
  auto const phi = sieve_totients(limit);
  for (std::uint32_t n = 1; n <= limit; ++n) {
    ASSERT_EQ(count_coprime_partners(n), phi[n]) << "n = " << n;
  }
}

struct CountCase {
  std::uint32_t n;
  std::uint32_t count;
};

constexpr CountCase count_cases[] = {
    // No partner is tested for 1 and 2: the count stays at its start.
    {1, 1},
    {2, 1},
    {3, 2},
    {4, 2},
    {6, 2},
    {12, 4},
    // A prime p has p - 1; the largest prime below the search bound.
    {999'983, 999'982},
    // The number the complete search picks, and the last one it examines.
    {510'510, 92'160},
    {999'999, 466'560},
};

TEST(CountCoprimePartners, KnownCounts) {
  for (auto const& c : count_cases) {
    EXPECT_EQ(count_coprime_partners(c.n), c.count) << "n = " << c.n;
  }
}
static_assert(count_coprime_partners(30) == 8, "counting works at compile time");

struct Step {
  std::int32_t n;
  std::uint32_t count;
  std::int32_t best_number;  // after n is considered
  double best_ratio;
};

// The opening of the search, one number at a time.
constexpr Step opening[] = {
    {1, 1, 1, 1.0},  // replaces the start values 0 and 0.0 at once
    {2, 1, 2, 2.0},  // larger: new best
    {3, 2, 2, 2.0},  // 1.5: smaller, no change
    {4, 2, 2, 2.0},  // 2.0: a tie keeps the smaller number
    {6, 2, 6, 3.0},  // larger: new best
    {12, 4, 6, 3.0},  // a tie again
    {30, 8, 30, 3.75},
    {60, 16, 30, 3.75},
    {90, 24, 30, 3.75},
};

TEST(KeepBest, LargerRatioWinsAndTiesKeepTheSmallerNumber) {
  Best best{};
  for (auto const& s : opening) {
    best = keep_best(best, s.n, s.count);
    EXPECT_EQ(best.number, s.best_number) << "after n = " << s.n;
    EXPECT_EQ(best.ratio, s.best_ratio) << "after n = " << s.n;
  }
}

// The ratio depends only on which primes divide n. For the strict comparison
// to keep the smallest such n, every n below the search bound must get exactly
// the double of its radical (the product of its distinct primes).
TEST(KeepBest, NumbersWithTheSamePrimesTieExactly) {
  constexpr std::uint32_t limit = 999'999;
  auto const phi = sieve_totients(limit);
  std::vector<std::uint32_t> radical(limit + 1, 1);
  for (std::uint32_t p = 2; p <= limit; ++p) {
    if (radical[p] == 1) {  // no smaller prime divides p
      for (std::uint32_t m = p; m <= limit; m += p) {
        radical[m] *= p;
      }
    }
  }
  for (std::uint32_t n = 2; n <= limit; ++n) {
    auto const r = static_cast<std::int32_t>(radical[n]);
    Best const held = keep_best(Best{}, r, phi[r]);
    Best const after = keep_best(held, static_cast<std::int32_t>(n), phi[n]);
    ASSERT_EQ(after.number, r) << "n = " << n << " took the place of " << r;
    ASSERT_EQ(after.ratio, held.ratio) << "n = " << n;
  }
}

}  // namespace

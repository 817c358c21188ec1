// totient-predict's arithmetic (bench/prediction.hpp): the parts it cuts the
// range into, the samples it times, and how it turns the samples' times into
// a run's time. The times here are made up, so each prediction is known.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "prediction.hpp"

namespace {

// The tests of a whole run: the partners 2..n-1 of every n below the bound,
// 0 + 1 + ... + (bound - 3).
constexpr std::uint64_t tests_below(std::uint64_t bound) { return (bound - 3) * (bound - 2) / 2; }

// The parts cover 1..999,999 once, in order, and no part holds a progress
// line or a power of two past its first n: a part crossing one would mix n
// of two widths (or both sides of a line) under one sample.
TEST(PredictParts, CoverTheRunCutAtEveryLineAndPowerOfTwo) {
  std::vector<Part> const all = parts();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().first, 1U);
  EXPECT_EQ(all.back().end, static_cast<std::uint32_t>(search_bound));
  std::uint64_t tests = 0;
  for (std::size_t k = 0; k < all.size(); ++k) {
    Part const p = all[k];
    EXPECT_LT(p.first, p.end);
    if (k > 0) {
      EXPECT_EQ(p.first, all[k - 1].end) << "parts " << k - 1 << " and " << k << " leave a gap or overlap";
    }
    for (std::uint32_t n = p.first + 1; n < p.end; ++n) {
      ASSERT_NE(n % static_cast<std::uint32_t>(progress_interval), 0U) << n << " inside [" << p.first << ", " << p.end << ")";
      ASSERT_FALSE((n & (n - 1)) == 0) << n << " inside [" << p.first << ", " << p.end << ")";
    }
    tests += work(p.first, p.end);
  }
  EXPECT_EQ(tests, tests_below(static_cast<std::uint64_t>(search_bound)));
}

// A part within the budget is timed whole; a larger one at eight places,
// each an even n and the odd one after it, inside the part, for at least the
// budget's tests in all.
TEST(PredictSamples, WholeWithinTheBudgetElsePairsOfNInsideThePart) {
  std::uint64_t const budget = 1'000'000;
  for (SampledPart const& s : sampled_parts(budget)) {
    std::uint64_t const part_tests = work(s.part.first, s.part.end);
    std::uint64_t tests = 0;
    for (std::uint32_t const n : s.ns) {
      ASSERT_GE(n, s.part.first);
      ASSERT_LT(n, s.part.end);
      tests += work(n, n + 1);
    }
    EXPECT_EQ(tests, s.tests);
    if (part_tests <= budget) {
      EXPECT_EQ(s.ns.size(), s.part.end - s.part.first) << "[" << s.part.first << ", " << s.part.end << ")";
    } else {
      EXPECT_GE(tests, budget - budget % sample_places) << "[" << s.part.first << ", " << s.part.end << ")";
      ASSERT_EQ(s.ns.size() % 2, 0U);
      for (std::size_t k = 0; k < s.ns.size(); k += 2) {
        EXPECT_EQ(s.ns[k] % 2, 0U);
        EXPECT_EQ(s.ns[k + 1], s.ns[k] + 1);
      }
    }
  }
}

// Two parts, each sample at its own time a test, and the part's time that
// time a test times the part's tests:
//   [10, 20): 125 tests, sampled on n = 10, 11 (8 + 9 = 17 tests);
//   [20, 40): 550 tests, timed whole.
// Weighting a part by its numbers over its sample's (10 over 2) instead of
// its tests gives 5 x 34 = 170 ns, not 250; one time a test for the whole
// run, (34 + 1650) / 567, gives 2004.8 ns, not 1900.
std::vector<SampledPart> two_parts() {
  std::vector<std::uint32_t> whole;
  for (std::uint32_t n = 20; n < 40; ++n) {
    whole.push_back(n);
  }
  return {{{10, 20}, {10, 11}, 17}, {{20, 40}, whole, 550}};
}

struct PassCase {
  char const* why;
  std::vector<double> seconds;  // each part's sample
  std::uint32_t line;
  double to_line;
  double complete;
};

TEST(PredictWeighting, EachPartAtItsSamplesTimeATestTimesItsTests) {
  PassCase const cases[] = {
      {"2 ns a test in the first part, 3 in the second; the line at the cut between them", {34e-9, 1650e-9}, 20,
       250e-9, 1900e-9},
      {"the same times; a line at the run's end takes every part", {34e-9, 1650e-9}, 40, 1900e-9, 1900e-9},
      {"the same times; a line at the first part's first n takes none", {34e-9, 1650e-9}, 10, 0.0, 1900e-9},
      {"1 ns a test in both: each part's tests in ns", {17e-9, 550e-9}, 20, 125e-9, 675e-9},
  };
  for (PassCase const& c : cases) {
    RunTime const t = pass_time(two_parts(), c.seconds, c.line);
    EXPECT_NEAR(t.to_line, c.to_line, 1e-18) << c.why;
    EXPECT_NEAR(t.complete, c.complete, 1e-18) << c.why;
  }
}

// Every part of the real cut at 1 ns a test in its sample: the run's tests
// in ns, whatever the samples. Weighting by numbers, or leaving a part out,
// moves it.
TEST(PredictWeighting, OneNanosecondATestGivesTheRunsTestsInNanoseconds) {
  std::vector<SampledPart> const all = sampled_parts(1'000'000);
  std::vector<double> seconds;
  for (SampledPart const& s : all) {
    seconds.push_back(static_cast<double>(s.tests) * 1e-9);
  }
  RunTime const t = pass_time(all, seconds, 100'000);
  EXPECT_NEAR(t.to_line, static_cast<double>(tests_below(100'000)) * 1e-9, 1e-9);
  EXPECT_NEAR(t.complete, static_cast<double>(tests_below(static_cast<std::uint64_t>(search_bound))) * 1e-9, 1e-6);
}

// The prediction is the median over passes of each figure on its own. The
// passes below differ so that each wrong choice gives another answer: the
// first pass (375 ns to the line), the mean (2450 ns to the end), the last
// pass, or the pass whose complete run is the median, taken whole.
TEST(PredictPasses, EachFigureIsItsOwnMedianOverThePasses) {
  std::vector<SampledPart> const parts = two_parts();
  std::vector<RunTime> const passes = {
      pass_time(parts, {51e-9, 2200e-9}, 20),  // 3 and 4 ns a test: 375 and 2575 ns
      pass_time(parts, {34e-9, 1650e-9}, 20),  // 2 and 3: 250 and 1900
      pass_time(parts, {17e-9, 2750e-9}, 20),  // 1 and 5: 125 and 2875
  };
  RunTime const p = predicted(passes);
  EXPECT_NEAR(p.to_line, 250e-9, 1e-18);
  EXPECT_NEAR(p.complete, 2575e-9, 1e-18);

  // An even number of passes: the mean of the middle two.
  RunTime const two = predicted({passes[1], passes[2]});
  EXPECT_NEAR(two.to_line, 187.5e-9, 1e-18);
  EXPECT_NEAR(two.complete, 2387.5e-9, 1e-18);
}

}  // namespace

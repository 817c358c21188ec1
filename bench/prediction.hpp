#pragma once

// How totient-predict turns the times of samples into a run's time. The
// range 1..search_bound-1 is cut into parts at every multiple of the
// progress interval (where the program prints a progress line) and at every
// power of two (where n, and so every test of n's partners, takes one bit
// more and the prefix row may change). A part's work is its tests, the sum
// of n - 2 over its n. Each part is timed on a sample of its n; its time is
// its sample's time a test times its work. A pass sums the parts; the
// prediction is the median of the passes, figure by figure. The timing is
// totient-predict's (bench/predict.cpp); the arithmetic is here, where
// tests/predict_test.cpp checks it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "search.hpp"
#include "timing.hpp"

struct Part {
  std::uint32_t first;
  std::uint32_t end;
};

// Tests the program runs for n in [first, end): n - 2 for each n >= 2.
constexpr std::uint64_t work(std::uint32_t first, std::uint32_t end) {
  std::uint64_t tests = 0;
  for (std::uint64_t n = std::max(first, 2U); n < end; ++n) {
    tests += n - 2;
  }
  return tests;
}

inline std::vector<Part> parts() {
  auto const bound = static_cast<std::uint32_t>(search_bound);
  auto const interval = static_cast<std::uint32_t>(progress_interval);
  std::vector<std::uint32_t> cuts{1, bound};
  for (std::uint32_t n = interval; n < bound; n += interval) {
    cuts.push_back(n);
  }
  for (std::uint32_t n = 2; n < bound; n *= 2) {
    cuts.push_back(n);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<Part> result;
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    result.push_back({cuts[k], cuts[k + 1]});
  }
  return result;
}

// The places a part is sampled at, spread evenly over it.
inline constexpr int sample_places = 8;

// The n timed in a part: all of it when its work is within the budget, or else
// at each of the places the fewest pairs of consecutive n (even, then odd, so
// that both kinds weigh as in the part) whose tests reach the budget's share
// for a place.
inline std::vector<std::uint32_t> samples(Part part, std::uint64_t budget) {
  std::vector<std::uint32_t> ns;
  if (work(part.first, part.end) <= budget) {
    for (std::uint32_t n = part.first; n < part.end; ++n) {
      ns.push_back(n);
    }
    return ns;
  }
  std::uint64_t const span = part.end - part.first;
  for (int place = 0; place < sample_places; ++place) {
    auto n = static_cast<std::uint32_t>(part.first +
                                        span * static_cast<std::uint64_t>(2 * place + 1) / (2 * sample_places));
    n = std::max(n & ~1U, part.first);
    std::uint64_t tests = 0;
    while (tests < budget / sample_places && n + 1 < part.end) {
      ns.push_back(n);
      ns.push_back(n + 1);
      tests += work(n, n + 2);
      n += 2;
    }
  }
  return ns;
}

// A part, the n timed in it, and their tests.
struct SampledPart {
  Part part;
  std::vector<std::uint32_t> ns;
  std::uint64_t tests;
};

// Every part that has tests, with its sample for the budget (tests a part).
inline std::vector<SampledPart> sampled_parts(std::uint64_t budget) {
  std::vector<SampledPart> sampled;
  for (Part const part : parts()) {
    SampledPart sample{part, samples(part, budget), 0};
    for (std::uint32_t const n : sample.ns) {
      sample.tests += work(n, n + 1);
    }
    if (sample.tests > 0) {
      sampled.push_back(sample);
    }
  }
  return sampled;
}

// A run's time to its progress line, and to its end, in seconds.
struct RunTime {
  double to_line;
  double complete;
};

// One pass: seconds[k] is the time the sample of parts[k] took. Each part's
// time is its sample's time a test times its own tests; the time to line
// sums the parts that end at or below it (the parts are cut at every line).
inline RunTime pass_time(std::vector<SampledPart> const& parts, std::vector<double> const& seconds,
                         std::uint32_t line) {
  RunTime time{0.0, 0.0};
  for (std::size_t k = 0; k < parts.size(); ++k) {
    double const part_seconds = seconds[k] / static_cast<double>(parts[k].tests) *
                                static_cast<double>(work(parts[k].part.first, parts[k].part.end));
    time.complete += part_seconds;
    if (parts[k].part.end <= line) {
      time.to_line += part_seconds;
    }
  }
  return time;
}

// The prediction: the median over passes of each figure on its own.
inline RunTime predicted(std::vector<RunTime> const& passes) {
  std::vector<double> to_line;
  std::vector<double> complete;
  for (RunTime const& pass : passes) {
    to_line.push_back(pass.to_line);
    complete.push_back(pass.complete);
  }
  return {median(to_line), median(complete)};
}

// Predicts how long the program takes on this processor to print its progress
// line 100000 and to finish, from the program's own counting code
// (count_coprime_partners, built as the release build builds it), timed on
// samples of n spread over the whole range.
//
// The range 1..999,999 is cut into parts at every multiple of 10,000 (where the
// program prints a progress line) and at every power of two (where n, and so
// every test of n's partners, takes one bit more and the prefix row may
// change). A part's work is its tests, the sum of n - 2 over its n. In each
// part, runs of consecutive n, starting at an even n, are timed at eight
// places spread evenly over it (a part with few tests is timed whole), about
// the same number of tests in every part; the part's time is its time a test
// so measured times its work. A pass sums the parts; each figure printed is
// the median of the passes, each pass a sweep of every part in turn.
//
//   build/release/totient-predict [passes] [tests a part]   (default 3 and 20000000: about a minute)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "command_line.hpp"
#include "processor.hpp"
#include "search.hpp"

namespace {

constexpr std::uint32_t bound = 1'000'000;
constexpr std::uint32_t interval = 10'000;
constexpr std::uint32_t line = 100'000;
constexpr int places = 8;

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

std::vector<Part> parts() {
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

// The n timed in a part: all of it when its work is within the budget, or else
// at each of the eight places the fewest pairs of consecutive n (even, then
// odd, so that both kinds weigh as in the part) whose tests reach an eighth of
// the budget.
std::vector<std::uint32_t> samples(Part part, std::uint64_t budget) {
  std::vector<std::uint32_t> ns;
  if (work(part.first, part.end) <= budget) {
    for (std::uint32_t n = part.first; n < part.end; ++n) {
      ns.push_back(n);
    }
    return ns;
  }
  std::uint64_t const span = part.end - part.first;
  for (int place = 0; place < places; ++place) {
    auto n = static_cast<std::uint32_t>(part.first + span * static_cast<std::uint64_t>(2 * place + 1) / (2 * places));
    n = std::max(n & ~1U, part.first);
    std::uint64_t tests = 0;
    while (tests < budget / places && n + 1 < part.end) {
      ns.push_back(n);
      ns.push_back(n + 1);
      tests += work(n, n + 2);
      n += 2;
    }
  }
  return ns;
}

// The counting is the program's; the empty asm keeps each count as if it were
// used, as the program uses it.
[[gnu::noinline]] void count_each(std::vector<std::uint32_t> const& ns) {
  for (std::uint32_t const n : ns) {
    std::uint32_t count = count_coprime_partners(n);
    asm volatile("" : : "r"(count));
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t const middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Sample {
  Part part;
  std::vector<std::uint32_t> ns;
  double weight;  // the part's tests over the sample's
};

int usage() {
  std::fputs("usage: totient-predict [passes] [tests a part]   (default 3 and 20000000)\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t passes = 3;
  std::uint32_t budget = 20'000'000;
  if (argc > 3 || (argc > 1 && (!read_number(argv[1], 1000, passes) || passes == 0)) ||
      (argc > 2 && (!read_number(argv[2], 4'000'000'000U, budget) || budget < places))) {
    return usage();
  }
  print_where_measured();

  std::vector<Sample> sampled;
  std::uint64_t sampled_tests = 0;
  for (Part const part : parts()) {
    Sample sample{part, samples(part, budget), 1.0};
    std::uint64_t tests = 0;
    for (std::uint32_t const n : sample.ns) {
      tests += work(n, n + 1);
    }
    if (tests > 0) {
      sample.weight = static_cast<double>(work(part.first, part.end)) / static_cast<double>(tests);
      sampled_tests += tests;
      sampled.push_back(sample);
    }
  }
  std::printf("%zu parts of 1..999999, cut at every multiple of %u and every power of two; %.3g of the %.3g tests "
              "timed a pass, each part's weighted by its tests over its sample's\n",
              sampled.size(), interval, static_cast<double>(sampled_tests),
              static_cast<double>(work(1, bound)));

  std::vector<double> to_line;
  std::vector<double> complete;
  for (std::uint32_t pass = 1; pass <= passes; ++pass) {
    double before_line = 0.0;
    double all = 0.0;
    for (Sample const& sample : sampled) {
      auto const started = std::chrono::steady_clock::now();
      count_each(sample.ns);
      std::chrono::duration<double> const took = std::chrono::steady_clock::now() - started;
      double const seconds = took.count() * sample.weight;
      all += seconds;
      if (sample.part.end <= line) {
        before_line += seconds;
      }
    }
    std::printf("pass %u: to line %u %.2f s, complete run %.1f s\n", pass, line, before_line, all);
    std::fflush(stdout);
    to_line.push_back(before_line);
    complete.push_back(all);
  }
  std::printf("predicted time to line %u: %.0f s\n", line, median(to_line));
  std::printf("predicted complete run: %.0f s\n", median(complete));
  return 0;
}

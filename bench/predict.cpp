// Predicts how long the program takes on this processor to print its progress
// line 100000 and to finish, from the program's own counting code
// (count_coprime_partners, built as the release build builds it), timed on
// samples of n spread over the whole range.
//
// The range is cut into parts at every progress line and every power of two,
// and each part's time is its sample's time a test times its tests
// (bench/prediction.hpp). In each part, runs of consecutive n, starting at
// an even n, are timed at eight places spread evenly over it (a part with
// few tests is timed whole), about the same number of tests in every part.
// A pass sums the parts; each figure printed is the median of the passes,
// each pass a sweep of every part in turn.
//
//   build/release/totient-predict [passes] [tests a part]   (default 3 and 20000000: about a minute)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "command_line.hpp"
#include "prediction.hpp"
#include "processor.hpp"
#include "search.hpp"

namespace {

// The progress line whose time is predicted.
constexpr std::uint32_t line = 100'000;

// The counting is the program's; the empty asm keeps each count as if it were
// used, as the program uses it.
[[gnu::noinline]] void count_each(std::vector<std::uint32_t> const& ns) {
  for (std::uint32_t const n : ns) {
    std::uint32_t count = count_coprime_partners(n);
    asm volatile("" : : "r"(count));
  }
}

int usage() {
  std::fputs("usage: totient-predict [passes] [tests a part]   (default 3 and 20000000)\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t passes = 3;
  std::uint32_t budget = 20'000'000;
  if (argc > 3 || (argc > 1 && (!read_number(argv[1], 1000, passes) || passes == 0)) ||
      (argc > 2 && (!read_number(argv[2], 4'000'000'000U, budget) || budget < sample_places))) {
    return usage();
  }
  print_where_measured();

  std::vector<SampledPart> const sampled = sampled_parts(budget);
  std::uint64_t sampled_tests = 0;
  for (SampledPart const& sample : sampled) {
    sampled_tests += sample.tests;
  }
  std::printf("%zu parts of 1..%u, cut at every multiple of %u and every power of two; %.3g of the %.3g tests "
              "timed a pass, each part's weighted by its tests over its sample's\n",
              sampled.size(), static_cast<std::uint32_t>(search_bound) - 1,
              static_cast<std::uint32_t>(progress_interval), static_cast<double>(sampled_tests),
              static_cast<double>(work(1, static_cast<std::uint32_t>(search_bound))));

  std::vector<RunTime> passes_times;
  for (std::uint32_t pass = 1; pass <= passes; ++pass) {
    std::vector<double> seconds;
    seconds.reserve(sampled.size());
    for (SampledPart const& sample : sampled) {
      auto const started = std::chrono::steady_clock::now();
      count_each(sample.ns);
      std::chrono::duration<double> const took = std::chrono::steady_clock::now() - started;
      seconds.push_back(took.count());
    }
    RunTime const time = pass_time(sampled, seconds, line);
    std::printf("pass %u: to line %u %.2f s, complete run %.1f s\n", pass, line, time.to_line, time.complete);
    std::fflush(stdout);
    passes_times.push_back(time);
  }
  RunTime const prediction = predicted(passes_times);
  std::printf("predicted time to line %u: %.0f s\n", line, prediction.to_line);
  std::printf("predicted complete run: %.0f s\n", prediction.complete);
  return 0;
}

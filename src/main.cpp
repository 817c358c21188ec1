#include <cstdint>
#include <cstdio>

#include "search.hpp"

// The shipped program searches 1..999,999 with a progress line every 10,000.
// Test builds of this same file set a smaller bound and interval at compile time.
#ifndef TOTIENT_BOUND
#define TOTIENT_BOUND 1000000
#endif
#ifndef TOTIENT_PROGRESS_INTERVAL
#define TOTIENT_PROGRESS_INTERVAL 10000
#endif

int main() {
  constexpr std::int32_t bound = TOTIENT_BOUND;
  constexpr std::int32_t interval = TOTIENT_PROGRESS_INTERVAL;

  Best best{};
  for (std::int32_t n = 1; n < bound; ++n) {
    // Printed before n is examined. Output keeps the standard buffering:
    // line by line on a terminal, in blocks when piped.
    if (n % interval == 0) {
      std::printf("%i\n", n);
    }
    best = keep_best(best, n, count_coprime_partners(static_cast<std::uint32_t>(n)));
  }
  std::printf("number: %i\n", best.number);
  std::printf("ratio : %f\n", best.ratio);
  // A complete run ends with status 1, not 0, and a failed write to standard
  // output does not change that.
  return 1;
}

#include <cstdint>
#include <cstdio>

#include "search.hpp"

// Test builds of this same file set a smaller bound and interval at compile
// time; the shipped program's are search.hpp's. The lab's whole-program
// yardsticks build it too, with another partner count and the header that
// defines it, so that they run this very loop.
#ifndef TOTIENT_BOUND
#define TOTIENT_BOUND search_bound
#endif
#ifndef TOTIENT_PROGRESS_INTERVAL
#define TOTIENT_PROGRESS_INTERVAL progress_interval
#endif
#ifdef TOTIENT_PARTNER_COUNT_HEADER
#include TOTIENT_PARTNER_COUNT_HEADER
#endif
#ifndef TOTIENT_PARTNER_COUNT
#define TOTIENT_PARTNER_COUNT count_coprime_partners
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
    best = keep_best(best, n, TOTIENT_PARTNER_COUNT(static_cast<std::uint32_t>(n)));
  }
  std::printf("number: %i\n", best.number);
  std::printf("ratio : %f\n", best.ratio);
  // A complete run ends with status 1, not 0, and a failed write to standard
  // output does not change that.
  return 1;
}

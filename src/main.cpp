#include <cstdint>

#include "search.hpp"

// Test builds of this same file set a smaller bound and interval at compile
// time; the shipped program's are search.hpp's.
#ifndef TOTIENT_BOUND
#define TOTIENT_BOUND search_bound
#endif
#ifndef TOTIENT_PROGRESS_INTERVAL
#define TOTIENT_PROGRESS_INTERVAL progress_interval
#endif

int main() {
  constexpr std::int32_t bound = TOTIENT_BOUND;
  constexpr std::int32_t interval = TOTIENT_PROGRESS_INTERVAL;
  run_search<count_coprime_partners, bound, interval>();
  // A complete run ends with status 1, not 0, and a failed write to standard
  // output does not change that.
  return 1;
}

// The program's search with a yardstick in place of is_coprime, built the same
// way as the program: the whole-program comparisons for bench/time-to-line.sh.
// YARDSTICK names the test from baselines.hpp.

#include <cstdint>
#include <cstdio>

#include "baselines.hpp"
#include "search.hpp"

int main() {
  Best best{};
  for (std::int32_t n = 1; n < 1'000'000; ++n) {
    if (n % 10'000 == 0) {
      std::printf("%i\n", n);
    }
    auto const count = count_partners_with<YARDSTICK>(static_cast<std::uint32_t>(n));
    best = keep_best(best, n, count);
  }
  std::printf("number: %i\n", best.number);
  std::printf("ratio : %f\n", best.ratio);
  return 1;
}

// What a complete run of the program must print, derived from a sieve instead
// of the program's own counting: the 99 progress lines, then the n below
// 1,000,000 with the largest n / phi(n), the smallest on a tie, and that
// ratio. The selection is written out here too, apart from the program's.

#include <cstdint>
#include <cstdio>

#include "totient_sieve.hpp"

int main() {
  constexpr std::uint32_t last = 999'999;
  auto const phi = sieve_totients(last);
  std::uint32_t best_number = 0;
  double best_ratio = 0.0;
  for (std::uint32_t n = 1; n <= last; ++n) {
    if (n % 10'000 == 0) {
      std::printf("%u\n", n);
    }
    double const ratio = static_cast<double>(n) / static_cast<double>(phi[n]);
    if (ratio > best_ratio) {
      best_number = n;
      best_ratio = ratio;
    }
  }
  std::printf("number: %u\n", best_number);
  std::printf("ratio : %f\n", best_ratio);
  return 0;
}

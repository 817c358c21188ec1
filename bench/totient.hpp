#pragma once

#include <cstdint>

// The count of partners 1..n coprime to n, which the program's count must
// give for every n >= 1 (the totient), by trial division: shares nothing with
// the kernels it checks.
constexpr std::uint32_t totient(std::uint32_t n) {
  std::uint32_t result = n;
  for (std::uint32_t p = 2; p * p <= n; ++p) {
    if (n % p == 0) {
      while (n % p == 0) {
        n /= p;
      }
      result -= result / p;
    }
  }
  return n > 1 ? result - result / n : result;
}

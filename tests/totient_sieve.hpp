#pragma once

#include <cstdint>
#include <vector>

// Totients of 0..limit by the product formula over a sieve of primes: an
// oracle that shares nothing with the counting it checks.
inline std::vector<std::uint32_t> sieve_totients(std::uint32_t limit) {
  std::vector<std::uint32_t> phi(limit + 1);
  for (std::uint32_t i = 0; i <= limit; ++i) {
    phi[i] = i;
  }
  for (std::uint32_t p = 2; p <= limit; ++p) {
    if (phi[p] == p) {  // untouched so far, so p is prime
      for (std::uint32_t m = p; m <= limit; m += p) {
        phi[m] -= phi[m] / p;
      }
    }
  }
  return phi;
}
